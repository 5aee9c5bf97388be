// Stand-ins for the controllers that later work replaces, one factory each, taking the same
// adapter and answering the same operations as the real one. They do nothing, so the page starts
// and behaves as the Windows edition does where a feature is dormant. Replace a factory here by
// importing the real one in main.js; nothing else refers to this file.

const idle = () => {};
const idleAsync = async () => {};

/** Markdown folder mirror: unsupported on this edition, as the real one reports here too. */
export function createMarkdownFolderMirror() {
  return {
    initialize: async () => ({ state: 'unsupported' }),
    configure: idleAsync,
    schedule: idle,
    getRevealState: () => ({ supported: false, enabled: false }),
    revealNote: idleAsync,
    refresh: idleAsync,
    flush: idleAsync,
    quiesce: idleAsync,
    resume: idle,
    getConfig: () => ({ supported: false, enabled: false, directory: null, rootId: null }),
    busy: false,
    pending: false,
  };
}

/** Markdown folder card. */
export function createMarkdownCard() {
  return { refreshDefaultHandler: idleAsync };
}

/** Open-with controller. */
export function createMarkdownOpenController() {
  return { start: idle, busy: false };
}
