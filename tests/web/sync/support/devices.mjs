// A device for sync tests: the real browser store over its own fake IndexedDB, configured for
// one server, plus the few edits tests make. Two devices over one test server are two users'
// machines.

import { IDBFactory } from '../../../../web/node_modules/fake-indexeddb/build/esm/index.js';
import { createBrowserStore } from '../../../../web/src/store/browser_store.js';
import { runSync } from '../../../../web/src/sync/apply_response.js';
import { startTestServer } from '../../../server/test_server.mjs';

/** The vault key every test device shares, unless a test gives another. */
export const VAULT_KEY = 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
export const OTHER_VAULT_KEY = 'twk1.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA';

/** fetch for tests: any address but the loopback server fails the test instead of leaving the machine. */
export function loopbackFetch(input, init) {
  const url = new URL(String(input), 'http://127.0.0.1');
  if (url.hostname !== '127.0.0.1') throw new Error(`test tried to reach ${url.origin}`);
  return fetch(input, init);
}

let clock = 1_750_000_000_000;
/** Distinct, increasing, whole-millisecond times. */
export const tick = () => (clock += 1000);

/**
 * @param {object} options
 * @param {string} options.deviceId
 * @param {string} options.serverUrl
 * @param {string} [options.token]
 * @param {string} [options.vaultKey]
 */
export async function createDevice({ deviceId, serverUrl, token = '', vaultKey = VAULT_KEY }) {
  const store = createBrowserStore({ indexedDB: new IDBFactory() });
  await store.setMeta('deviceId', deviceId);
  await store.setMeta('serverUrl', serverUrl);
  await store.setMeta('serverToken', token);
  await store.setMeta('vaultKey', vaultKey);
  const adapter = { ...store, fetch: loopbackFetch };
  return {
    deviceId,
    store,
    adapter,
    /** Saves a new state of a note the way the editor does, and answers it. */
    async write(id, body, fields = {}) {
      const existing = await store.getNote(id);
      const at = tick();
      const note = {
        ...(existing ?? { id, createdAt: at, deletedAt: null, pinned: false }),
        body,
        updatedAt: at,
        ...fields,
      };
      await store.saveQueuedNote(note);
      return note;
    },
    /** One sync exchange. */
    sync(options) {
      return runSync(deviceId, adapter, options);
    },
    note: (id) => store.getNote(id),
    pending: () => store.getOutboxOperations(),
    cursor: () => store.getMeta('syncCursor', 0),
  };
}

/** The sync requests a server received, parsed. */
export function syncRequests(server) {
  return server.requestsTo('/api/sync', 'POST').map((entry) => JSON.parse(entry.text));
}

/**
 * A loopback server that takes `token`, and devices A and B configured for it.
 * @param {string} token
 */
export async function startTwoDevices(token) {
  const server = await startTestServer({ tokens: [token] });
  const a = await createDevice({ deviceId: 'device-a', serverUrl: server.url, token });
  const b = await createDevice({ deviceId: 'device-b', serverUrl: server.url, token });
  return { server, a, b };
}
