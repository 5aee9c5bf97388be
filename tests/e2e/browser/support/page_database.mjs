// The browser edition's database as the tests reach it: opened in a page of the app's origin.

/**
 * Runs `work(db, all, put, argument)` in `page` against the page's browser database, made as the
 * app makes it. `work` is sent as its source text, so it may use only its arguments.
 */
export function withPageDatabase(page, work, argument) {
  return page.evaluate(
    async ([source, value]) => {
      const db = await new Promise((resolve, reject) => {
        const request = indexedDB.open('tarnwick-client', 2);
        request.onupgradeneeded = () => {
          const keys = { notes: 'id', outbox: 'noteId', meta: 'key', attachments: 'id' };
          for (const [name, keyPath] of Object.entries(keys)) {
            if (!request.result.objectStoreNames.contains(name))
              request.result.createObjectStore(name, { keyPath });
          }
        };
        request.onsuccess = () => resolve(request.result);
        request.onerror = () => reject(request.error);
      });
      const all = (name) =>
        new Promise((resolve) => {
          const get = db.transaction(name).objectStore(name).getAll();
          get.onsuccess = () => resolve(get.result);
        });
      const put = (name, records) =>
        new Promise((resolve, reject) => {
          const transaction = db.transaction(name, 'readwrite');
          for (const record of records) transaction.objectStore(name).put(record);
          transaction.oncomplete = resolve;
          transaction.onerror = () => reject(transaction.error);
        });
      try {
        // eslint-disable-next-line no-new-func
        return await new Function(
          'db',
          'all',
          'put',
          'value',
          `return (${source})(db, all, put, value)`,
        )(db, all, put, value);
      } finally {
        db.close();
      }
    },
    [work.toString(), argument],
  );
}

/**
 * Stores `meta` ({key: value}) in the browser database from a blank page of the app's origin
 * (`origin` + "/blank"), then opens the app, so that it starts with those settings.
 */
export async function openAppWithMeta(page, origin, meta) {
  await page.goto(`${origin}/blank`);
  await withPageDatabase(
    page,
    (_db, _all, put, entries) =>
      put(
        'meta',
        Object.entries(entries).map(([key, value]) => ({ key, value })),
      ),
    meta,
  );
  await page.goto(`${origin}/`);
}
