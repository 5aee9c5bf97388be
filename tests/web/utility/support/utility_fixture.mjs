// The relay dialog over the real page in happy-dom: the page skeleton, an in-memory transfer
// store (its cache prunes counted), a native channel that answers as this edition does (recorder
// refused, queues empty, no drop tickets), the shell's events as the test sends them, a clock the
// test moves, and a confirm dialog whose answer the test gives.

import { readFileSync } from 'node:fs';
import { after, before } from 'node:test';
import { Window } from '../../../../web/node_modules/happy-dom/lib/index.js';

import { TransferError } from '../../../../web/src/native/transfer_error.js';
import { vaultIdForKey } from '../../../../web/src/vault/vault_key.js';
import { startRelay } from '../../relay/support/relay_fixture.mjs';
import { createUtilityContext } from '../../../../web/src/utility/utility_controller.js';

const page = readFileSync(new URL('../../../../web/index.html', import.meta.url), 'utf8');

/** A transfer store over a Map, merging patches as the real back ends do. */
export function memoryStore(records = []) {
  const rows = new Map(records.map((record) => [record.id, structuredClone(record)]));
  const store = {
    kind: 'memory',
    lists: 0,
    rows,
    async getTransfer(id) {
      return rows.has(id) ? structuredClone(rows.get(id)) : null;
    },
    async putTransfer(record) {
      rows.set(record.id, structuredClone(record));
    },
    async patchTransfer(id, patch, excluded = []) {
      const stored = rows.get(id);
      if (stored && excluded.includes(stored.localState)) return;
      rows.set(id, { ...(stored ?? {}), ...structuredClone(patch), id });
    },
    async listTransfers() {
      store.lists += 1;
      return [...rows.values()].map((record) => structuredClone(record));
    },
    async deleteTransferChunks() {},
    async nativeChunkHandles() {
      return [];
    },
    prunes: 0,
    async pruneNativeCache() {
      store.prunes += 1;
      return { removed: 0 };
    },
  };
  return store;
}

const unsupported = () =>
  Promise.reject(new TransferError('此设备暂不支持直接录音', 'native_recording_unsupported'));

/** Native answers of an idle shell of this edition. */
export function idleNative(overrides = {}) {
  const calls = [];
  const answers = {
    native_recording_status: unsupported,
    native_recording_list: unsupported,
    native_file_shared_list: async () => [],
    native_upload_list: async () => [],
    native_download_list: async () => [],
    native_upload_set_scope: async (request) => request,
    native_download_set_scope: async (request) => request,
    native_recording_sources_list: async () => [],
    native_drop_peek: async () => [],
    ...overrides,
  };
  const call = async (command, request) => {
    calls.push({ command, request });
    const answer = answers[command];
    if (!answer) throw new TransferError('未知命令', 'native_operation_failed');
    return answer(request);
  };
  return { call, calls, answers };
}

/**
 * @param {object} [options]
 * @param {any[]} [options.records]
 * @param {any} [options.store] a transfer store of another back end, in place of the memory one
 * @param {{serverUrl: string, serverToken: string, vaultKey: string}} [options.config]
 * @param {Record<string, Function>} [options.native]
 * @param {typeof fetch} [options.fetchImpl]
 * @param {boolean} [options.insideShell]
 * @param {() => Promise<void>} [options.prunePrivateDownloads]
 * @param {{insideShell: boolean, windowsShell?: boolean, macShell?: boolean}} [options.flags]
 * @param {object} [options.recordings] stand-ins for the recorder's modules
 * @param {any} [options.recordingStore] a stand-in for the browser recording store
 */
export function openUtility({
  records = [],
  store = memoryStore(records),
  config = { serverUrl: '', serverToken: '', vaultKey: '' },
  native = {},
  fetchImpl,
  insideShell = true,
  prunePrivateDownloads = async () => {},
  flags = { insideShell, windowsShell: insideShell, macShell: false },
  recordings,
  recordingStore,
} = {}) {
  const window = new Window({
    url: 'https://app.test/',
    settings: {
      disableJavaScriptFileLoading: true,
      disableJavaScriptEvaluation: true,
      disableCSSFileLoading: true,
    },
  });
  window.document.write(page);
  const clock = { wall: 1_800_000_000_000, mono: 1000 };
  const channel = idleNative(native);
  const toasts = [];
  const confirms = [];
  const intervals = [];
  const env = { config, confirmAnswer: true, onConfirm: null, appState: { updateLocked: false } };
  /** @type {Map<string, (event: {payload: any}) => void>} */
  const listeners = new Map();
  const ctx = createUtilityContext({
    getConfig: async () => ({ ...env.config }),
    showToast: (text) => toasts.push(text),
    openSettings: () => {},
    openNote: () => {},
    appState: env.appState,
    flags,
    environment: {
      window,
      document: window.document,
      history: window.history,
      store,
      callNative: channel.call,
      listen: async (event, handler) => {
        listeners.set(event, handler);
        return async () => listeners.delete(event);
      },
      fetchImpl,
      now: () => clock.wall,
      monotonicNow: () => clock.mono,
      // The tick's timer is only recorded: tests run ticks themselves.
      setInterval: (fn, ms) => intervals.push({ fn, ms }),
      prunePrivateDownloads,
      ...(recordings ? { recordings } : {}),
      ...(recordingStore ? { recordingStore } : {}),
      // A wait moves the test's clock by its length and ends on the next task.
      setTimeout: (fn, ms = 0) => {
        clock.wall += ms;
        clock.mono += ms;
        return setTimeout(fn, 0);
      },
      confirm: async (options) => {
        confirms.push(options);
        await env.onConfirm?.(env);
        return env.confirmAnswer;
      },
    },
  });
  const $ = (selector) => window.document.querySelector(selector);
  const $$ = (selector) => Array.from(window.document.querySelectorAll(selector));
  const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
  return {
    window,
    document: window.document,
    ctx,
    store,
    channel,
    clock,
    toasts,
    confirms,
    intervals,
    env,
    listeners,
    /** Delivers a shell event as the bridge does. */
    emit: (event, payload) => listeners.get(event)?.({ event, id: 1, payload }),
    $,
    $$,
    /** Lets pending promise chains and happy-dom's tasks run. */
    settle,
    /** Lets the page run until `check` answers a truthy value (bounded in rounds). */
    async waitUntil(check, what) {
      for (let round = 0; round < 4000; round += 1) {
        const value = await check();
        if (value) return value;
        await settle();
      }
      throw new Error(`never reached: ${what}`);
    },
    close: () => window.happyDOM.close(),
  };
}

/** The dialog outside the shell: page uploads to the loopback relay from an in-memory store. */
export function openPage(config) {
  const app = openUtility({ config, insideShell: false });
  const chunks = new Map();
  Object.assign(app.store, {
    async putTransferChunk(id, index, bytes) {
      chunks.set(`${id}:${index}`, bytes);
    },
    async getTransferChunk(id, index) {
      return chunks.get(`${id}:${index}`) ?? null;
    },
    async deleteTransferChunks(id) {
      for (const key of [...chunks.keys()]) if (key.startsWith(`${id}:`)) chunks.delete(key);
    },
  });
  return { app, chunks };
}

let counter = 0;
/** A transfer record of a sync space, with a fresh id. */
export function transferRecord(space, fields = {}) {
  counter += 1;
  const id = `00000000-0000-4000-8000-${String(counter).padStart(12, '0')}`;
  return {
    id,
    kind: 'transfer',
    vaultId: space.vaultId,
    destination: space.destination,
    localState: 'uploaded',
    status: 'ready',
    byteLength: 1000 * counter,
    metadata: { name: `file-${counter}.txt`, mime: 'text/plain' },
    createdAt: 1_700_000_000_000 + counter,
    completedAt: 1_700_000_000_000 + counter,
    expiresAt: 1_800_000_000_000 + 3_600_000,
    ...fields,
  };
}

/** The loopback test relay and the sync space its configuration names. */
export async function startRelaySpace() {
  const relay = await startRelay();
  const space = {
    vaultId: await vaultIdForKey(relay.config.vaultKey),
    destination: `${relay.config.serverUrl}/api/transfers`,
  };
  return { relay, space };
}

/**
 * The loopback test relay for the tests of one file: started before them, closed after them.
 * @returns {{relay: any, space: {vaultId: string, destination: string}}} filled in once started
 */
export function useRelaySpace() {
  const shared = /** @type {any} */ ({});
  before(async () => Object.assign(shared, await startRelaySpace()));
  after(() => shared.relay.server.close());
  return shared;
}
