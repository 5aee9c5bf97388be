// The local store: the one module for persistent data (notes, the outbox, meta entries, image
// records). The back end is chosen once, when this module loads: the SQL back end when the
// shell's bridge is in the page, IndexedDB otherwise. Nothing is opened until the first
// operation that needs it.

import { invoke, isInsideShell } from '../shell/core.js';
import { createBrowserStore } from './browser_store.js';
import { createShellSqlDatabase } from './sql_plugin.js';
import { createSqlStore } from './sql_store.js';

export { LocalStoreError, buildOutboxOperation, toWellFormedText } from './records.js';

/** The operations both back ends offer. @typedef {ReturnType<typeof createBrowserStore>} LocalStore */

const store = isInsideShell()
  ? createSqlStore({ database: createShellSqlDatabase(), invoke })
  : createBrowserStore({ indexedDB: globalThis.indexedDB, events: globalThis });

export const {
  loadLocalDatabase,
  isNativeDatabase,
  getAllNotes,
  getActiveNotes,
  readActiveNotesInParts,
  getNote,
  putNote,
  getOutboxOperations,
  getOutboxOperation,
  getOutboxPage,
  countOutboxOperations,
  readNoteSnapshots,
  putOutboxOperation,
  deleteOutboxOperation,
  saveQueuedNote,
  commitNoteSync,
  getMeta,
  setMeta,
  scrubPurgedNoteCaches,
  getAttachment,
  getAttachmentPresence,
  putAttachment,
  importPairingConfig,
} = store;
