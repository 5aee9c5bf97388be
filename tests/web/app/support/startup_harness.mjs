// Start-up wired to doubles, shared by the start-up tests and those of the parts it starts.

import { createAppState } from '../../../../web/src/app/app_state.js';
import { createStartup } from '../../../../web/src/app/startup.js';
import { computePlatformFlags } from '../../../../web/src/app/platform.js';
import { classifyStartupError } from '../../../../web/src/startup_guard/classify_startup_error.js';

const LINUX = { userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', platform: 'Linux x86_64' };

// Timers that run only when the test says so.
export function manualTimers() {
  const pending = new Map();
  let next = 1;
  return {
    pending,
    setTimeout(callback, delay) {
      pending.set(next, { callback, delay });
      return next++;
    },
    clearTimeout(id) {
      pending.delete(id);
    },
    runAll() {
      for (const [id, { callback }] of [...pending]) {
        pending.delete(id);
        callback();
      }
    },
  };
}

// A start-up wired to doubles; `log` records what reached the outside, in order.
export function harness({ insideShell = false, online = true, meta = {}, notes = [], fail = {}, ...overrides } = {}) {
  const log = [];
  const stored = new Map(Object.entries(meta));
  const failing = (name, answer) => async (...args) => {
    if (fail[name]?.(...args)) throw fail[name].error;
    return answer(...args);
  };
  const store = {
    getMeta: failing('getMeta', (key, fallback = null) => (stored.has(key) ? stored.get(key) : fallback)),
    setMeta: failing('setMeta', (key, value) => {
      log.push(['setMeta', key]);
      stored.set(key, value);
    }),
    readActiveNotesInParts: failing('readActiveNotesInParts', (rows, onPart) => onPart({ notes, unread: 0 })),
  };
  const state = createAppState({ now: () => 1000 });
  const timers = manualTimers();
  const guardCalls = [];
  const deps = {
    state,
    flags: computePlatformFlags({ insideShell, navigator: LINUX }),
    store,
    randomUUID: () => crypto.randomUUID(),
    runner: { scheduleSync: (delay) => log.push(['scheduleSync', delay]) },
    views: {
      renderList: () => log.push(['renderList']),
      renderEditor: () => log.push(['renderEditor']),
      firstNoteId: (list) => list[0]?.id ?? null,
    },
    relay: { initialize: async () => log.push(['relay.initialize']) },
    markdownMirror: { initialize: async () => ({ state: 'unsupported' }) },
    markdownCard: {
      showStatus: (text) => log.push(['markdownStatus', text]),
      refreshDefaultHandler: async () => log.push(['refreshDefaultHandler']),
    },
    openController: { start: () => log.push(['openController.start']) },
    shortcutBridge: { start: () => log.push(['shortcutBridge.start']) },
    update: {
      setAutomaticUpdates: (on) => log.push(['setAutomaticUpdates', on]),
      start: () => log.push(['update.start']),
      getState: () => ({ phase: 'unsupported' }),
    },
    updateCard: { render: (updateState) => log.push(['updateCard.render', updateState?.phase]) },
    acknowledgeLaunch: async () => null,
    pairing: { open: async (mode, link) => log.push(['pairing.open', mode, link]) },
    pairingErrorMessage: (error) => `pairing: ${error.message}`,
    takePendingPairLink: () => null,
    settings: { openSettings: () => log.push(['openSettings']) },
    manageServiceWorker: () => log.push(['manageServiceWorker']),
    setSyncStatus: (syncState, text) => log.push(['status', syncState, text]),
    showToast: (text) => log.push(['toast', text]),
    isOnline: () => online,
    layout: { applyLayout: () => log.push(['applyLayout']) },
    guard: {
      fail: (error) => {
        guardCalls.push(error);
        return classifyStartupError(error);
      },
    },
    timers,
    console: { error: (...args) => log.push(['console.error', ...args]) },
    ...overrides,
  };
  const startup = createStartup(deps);
  return { startup, state, log, stored, timers, guardCalls };
}

export const entries = (log, name) => log.filter(([entry]) => entry === name);
