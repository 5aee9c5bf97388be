// A MediaRecorder and microphone that the tests drive by hand, and a recording store over a
// fresh fake IndexedDB.

import { IDBFactory } from '../../../web/node_modules/fake-indexeddb/build/esm/index.js';
import { createTransferDatabase } from '../../../web/src/relay/transfer_database.js';
import { createWebRecordingStore } from '../../../web/src/recordings/web_recording_store.js';

export class FakeMediaRecorder extends EventTarget {
  static supported = new Set(['audio/webm;codecs=opus']);
  static isTypeSupported = (type) => FakeMediaRecorder.supported.has(type);
  /** @type {FakeMediaRecorder[]} */
  static made = [];

  constructor(stream, options) {
    super();
    this.stream = stream;
    this.options = options;
    this.state = 'inactive';
    this.mimeType = options.mimeType ?? '';
    FakeMediaRecorder.made.push(this);
  }
  start(slice) {
    this.slice = slice;
    this.state = 'recording';
  }
  pause() {
    this.state = 'paused';
  }
  resume() {
    this.state = 'recording';
  }
  stop() {
    this.state = 'inactive';
    queueMicrotask(() => this.dispatchEvent(new Event('stop')));
  }
  /** Delivers one piece of this many bytes (each byte its value). */
  piece(length, value = length % 251) {
    const event = new Event('dataavailable');
    event.data = new Blob([new Uint8Array(length).fill(value)]);
    this.dispatchEvent(event);
  }
}

/** A microphone whose permission prompt the test answers. */
export function fakeMicrophone() {
  const mic = {
    requests: [],
    tracks: [],
    answer: 'grant',
    held: null,
    async getUserMedia(constraints) {
      mic.requests.push(constraints);
      if (mic.held) await mic.held;
      if (mic.answer !== 'grant') throw new DOMException('denied', 'NotAllowedError');
      const track = {
        stopped: false,
        stop() {
          track.stopped = true;
        },
      };
      mic.tracks.push(track);
      return { getTracks: () => [track] };
    },
  };
  return mic;
}

export function deferred() {
  let resolve;
  const promise = new Promise((r) => {
    resolve = r;
  });
  return { promise, resolve };
}

export function freshDatabase(factory = new IDBFactory()) {
  return { factory, database: createTransferDatabase(() => factory) };
}

export function freshStore({ factory, now = () => 5_000 } = {}) {
  const { database } = freshDatabase(factory);
  return { database, store: createWebRecordingStore({ database, now }) };
}

/** Waits until the check holds, giving the event loop a turn each time (bounded in count). */
export async function until(check, what = 'the state') {
  for (let i = 0; i < 10_000; i += 1) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 0));
  }
  throw new Error(`${what} never came`);
}

export const uuid = (n) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;
