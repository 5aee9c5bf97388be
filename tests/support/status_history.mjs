// Every text the relay dialog's status line shows, in order, kept in the page (Chromium or the
// desktop web view). A routine refresh of the relay list writes its own "已更新。…" there whenever
// it comes due, so an action's text can be gone before a test reads the line: a test that must
// see that the user was shown a text waits for it in this history.

/** Runs in the page: the history starts afresh (one observer per page). */
export function startStatusHistory() {
  const status = document.getElementById('utility-status');
  // Changes made before this start are not of the action that follows it.
  globalThis.__statusObserver?.takeRecords();
  globalThis.__statusHistory = [];
  if (globalThis.__statusObserver) return;
  // Read from each record, not from the line: two texts set before the observer runs are both kept.
  globalThis.__statusObserver = new MutationObserver((records) => {
    for (const record of records) {
      globalThis.__statusHistory.push(
        record.type === 'characterData'
          ? record.target.data
          : [...record.addedNodes].map((node) => node.textContent).join(''),
      );
    }
  });
  globalThis.__statusObserver.observe(status, {
    childList: true,
    characterData: true,
    subtree: true,
  });
}

/** Runs in the page: the texts shown since the history started. */
export function statusHistory() {
  return globalThis.__statusHistory ?? [];
}

/** Runs in the page: whether `text` was shown since the history started. */
export function statusShown(text) {
  return (globalThis.__statusHistory ?? []).includes(text);
}
