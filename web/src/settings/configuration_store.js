// Storing a new sync configuration, and what a changed one resets.
//
// A change (an old value that was not empty and differs, for any of address, token and key)
// sets "syncCursor" to 0 and gives every stored note that is not purged server revision 0 and no
// synced body, saved through the save chain, so everything is uploaded again to the new place.
// Every stored note, not only those held in memory: a trashed note the page never loaded must
// reach the new server too.
//
// Crash safety: the first write is one meta entry, "pendingConfiguration" = {serverUrl,
// serverToken, vaultKey, reset}, the commit point. Then come the three values, the reset, and
// last the removal of the entry. A start that finds the entry finishes the work from the top
// (writing values and resetting again is harmless) before any sync may run.

import { isPurged } from '../notes/note_state.js';

export const CONFIGURATION_KEYS = Object.freeze(['serverUrl', 'serverToken', 'vaultKey']);
export const PENDING_CONFIGURATION_KEY = 'pendingConfiguration';

/** @typedef {import('./settings_validation.js').SyncConfiguration} SyncConfiguration */
/** @typedef {SyncConfiguration & {reset: boolean}} PendingConfiguration */

/**
 * @typedef {object} ConfigurationStore
 * @property {(key: string, fallback?: any) => Promise<any>} getMeta
 * @property {(key: string, value: any) => Promise<void>} setMeta
 * @property {() => Promise<import('../store/records.js').Note[]>} getAllNotes
 */

const text = (value) => (typeof value === 'string' ? value : '');

/**
 * The stored configuration, each value the empty text when absent.
 * @param {ConfigurationStore} store
 * @returns {Promise<SyncConfiguration>}
 */
export async function readConfiguration(store) {
  const [serverUrl, serverToken, vaultKey] = await Promise.all(
    CONFIGURATION_KEYS.map((key) => store.getMeta(key, '')),
  );
  return { serverUrl: text(serverUrl), serverToken: text(serverToken), vaultKey: text(vaultKey) };
}

/**
 * Whether storing `next` over `previous` changes the configuration; setting a value for the
 * first time does not.
 * @param {SyncConfiguration} previous
 * @param {SyncConfiguration} next
 */
export function isConfigurationChange(previous, next) {
  return CONFIGURATION_KEYS.some((key) => previous[key] !== '' && previous[key] !== next[key]);
}

/**
 * Writes the commit point and the three values.
 * @param {ConfigurationStore} store
 * @param {PendingConfiguration} pending
 */
export async function storeConfiguration(store, pending) {
  await store.setMeta(PENDING_CONFIGURATION_KEY, { ...pending });
  for (const key of CONFIGURATION_KEYS) await store.setMeta(key, pending[key]);
}

/**
 * The cursor to 0 and every stored unpurged note, one after another, to revision 0 without a
 * synced body. A note also held in memory is changed in place, so the page's copy and its later
 * saves agree with the store.
 * @param {object} deps
 * @param {ConfigurationStore} deps.store
 * @param {{notes: import('../store/records.js').Note[]}} deps.state
 * @param {(note: object) => Promise<unknown>} deps.queueLocalSave
 */
export async function resetSyncState({ store, state, queueLocalSave }) {
  await store.setMeta('syncCursor', 0);
  const reset = new Set();
  for (const stored of await store.getAllNotes()) {
    if (isPurged(stored)) continue;
    const held = state.notes.find((note) => note.id === stored.id);
    if (held && isPurged(held)) continue;
    const note = held ?? stored;
    note.serverRevision = 0;
    note.syncedBody = null;
    await queueLocalSave(note);
    reset.add(note.id);
  }
  // The page may have loaded its notes while the saves ran.
  for (const note of state.notes) {
    if (!reset.has(note.id)) continue;
    note.serverRevision = 0;
    note.syncedBody = null;
  }
}

/** @param {ConfigurationStore} store */
export function clearPendingConfiguration(store) {
  return store.setMeta(PENDING_CONFIGURATION_KEY, null);
}

/**
 * @param {ConfigurationStore} store
 * @returns {Promise<PendingConfiguration | null>}
 */
export async function readPendingConfiguration(store) {
  const pending = await store.getMeta(PENDING_CONFIGURATION_KEY, null);
  if (pending === null || typeof pending !== 'object') return null;
  return {
    serverUrl: text(pending.serverUrl),
    serverToken: text(pending.serverToken),
    vaultKey: text(pending.vaultKey),
    reset: pending.reset === true,
  };
}

/**
 * Finishes a configuration change that a crash interrupted. Answers whether there was one.
 * @param {object} deps
 * @param {ConfigurationStore} deps.store
 * @param {{notes: import('../store/records.js').Note[]}} deps.state
 * @param {(note: object) => Promise<unknown>} deps.queueLocalSave
 */
export async function finishInterruptedChange({ store, state, queueLocalSave }) {
  const pending = await readPendingConfiguration(store);
  if (pending === null) return false;
  await storeConfiguration(store, pending);
  if (pending.reset) await resetSyncState({ store, state, queueLocalSave });
  await clearPendingConfiguration(store);
  return true;
}
