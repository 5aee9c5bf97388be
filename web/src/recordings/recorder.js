// The recorder: one object that starts, pauses, resumes, stops, cancels, reports and lists
// recordings and tells its subscribers the current record.
//
// Inside the shell each action is one native recording command. In a plain browser the
// microphone is recorded with MediaRecorder in one-second pieces at 32 kbit/s; each piece is
// stored through the browser recording store as soon as the pieces before it are, through one
// write queue per capture, and never held whole. More than 16 MiB waiting for storage stops the
// recording. A capture's record is published only while the current record is its own, so a
// capture finishing late never overwrites a newer recording's record.

import { callNative as pageCallNative } from '../native/call_native.js';
import { TransferError } from '../native/transfer_error.js';
import { transferError } from '../relay/relay_shape.js';
import { isInsideShell } from '../shell/core.js';
import { webRecordingStore } from './web_recording_store.js';

/** Bytes of pieces that may wait for storage before the recording is stopped. */
export const MAX_PENDING_BYTES = 16_777_216;
const SLICE_MS = 1000;
const AUDIO_BITS_PER_SECOND = 32_000;
const RUNNING_STATES = new Set(['recording', 'paused']);
const MIME_CHOICES = ['audio/webm;codecs=opus', 'audio/ogg;codecs=opus', 'audio/mp4'];

const failures = {
  active: () => transferError('recording_active', '已有录音正在进行'),
  unsupported: () =>
    transferError('recording_unsupported', '此浏览器不支持录音，请使用安卓客户端或导入录音文件'),
  permission: () =>
    transferError('recording_permission_denied', '未获得麦克风权限，请在系统设置中允许后重试'),
  cancelled: () => transferError('recording_cancelled', '录音启动已取消'),
  startFailed: () => transferError('recording_start_failed', '录音无法启动，请检查权限和存储空间'),
  stateNotSaved: () =>
    transferError('recording_storage_failed', '录音状态未能保存，已停止并保留本地片段'),
};

const copy = (record) => (record ? { ...record } : null);

/** A native time: numbers as they are, a date text parsed, anything else null. */
function nativeTime(value) {
  if (typeof value === 'number') return value;
  if (value === undefined || value === null || value === '') return null;
  const parsed = Date.parse(String(value));
  return Number.isFinite(parsed) ? parsed : null;
}

/** @param {any} answer */
export function normalizeNativeRecord(answer) {
  if (answer === null || typeof answer !== 'object') return null;
  return {
    ...answer,
    startedAt: nativeTime(answer.startedAt),
    endedAt: nativeTime(answer.endedAt),
  };
}

/** The file name of a browser recording: its start time in UTC, ":" as "-". */
export function recordingFileName(startedAt, mime) {
  const extension = mime.includes('mp4') ? 'm4a' : mime.includes('ogg') ? 'ogg' : 'webm';
  return `录音-${new Date(startedAt).toISOString().slice(0, 19).replaceAll(':', '-')}.${extension}`;
}

/**
 * @param {object} [options]
 * @param {boolean} [options.native]
 * @param {any} [options.store] the browser recording store
 * @param {(command: string, request?: unknown) => Promise<any>} [options.callNative]
 * @param {MediaDevices} [options.mediaDevices]
 * @param {typeof MediaRecorder} [options.MediaRecorder]
 * @param {() => number} [options.now]
 * @param {() => number} [options.monotonicNow]
 * @param {() => string} [options.randomUUID]
 */
export function createRecorder(options = {}) {
  const {
    native = isInsideShell(),
    store = webRecordingStore,
    callNative = pageCallNative,
    mediaDevices = globalThis.navigator?.mediaDevices,
    MediaRecorder: Recorder = globalThis.MediaRecorder,
    now = Date.now,
    monotonicNow = () => performance.now(),
    randomUUID = () => crypto.randomUUID(),
  } = options;

  let current = null;
  /** @type {any} */
  let active = null;
  /** @type {string | null} */
  let startingId = null;
  let cancelDuringStart = false;
  const subscribers = new Set();

  function publish(capture) {
    if (capture) {
      if (capture !== active && current && current.recordingId !== capture.record.recordingId) {
        return;
      }
      current = copy(capture.record);
    }
    for (const listener of [...subscribers]) {
      try {
        listener(copy(current));
      } catch {
        // A subscriber's fault stays its own.
      }
    }
  }

  // Recorded time, pauses excluded.
  const elapsed = (c) =>
    c.accumulated + (c.runningSince === null ? 0 : Math.max(0, monotonicNow() - c.runningSince));
  const freezeClock = (c) => {
    c.accumulated = elapsed(c);
    c.runningSince = null;
  };
  const startClock = (c) => {
    c.runningSince ??= monotonicNow();
  };
  const duration = (c) => Math.round(elapsed(c));
  const stopTracks = (c) => {
    for (const track of c.stream?.getTracks() ?? []) track.stop();
    c.stream = null;
  };

  /** Queues one store write after the capture's earlier ones; the queue itself never rejects. */
  function queueWrite(c, write) {
    const run = c.writeQueue.then(write);
    c.writeQueue = run.then(
      () => {},
      () => {
        c.failed = true;
        requestStop(c);
      },
    );
    return run;
  }

  function requestStop(c) {
    if (c.stopRequested) return c.stopPromise;
    c.stopRequested = true;
    freezeClock(c);
    if (!c.started) return c.stopPromise;
    if (c.media.state === 'inactive') {
      void finalize(c);
      return c.stopPromise;
    }
    try {
      c.media.stop();
    } catch {
      c.failed = true;
      void finalize(c);
    }
    return c.stopPromise;
  }

  function finalize(c) {
    c.finalizing ??= (async () => {
      freezeClock(c);
      stopTracks(c);
      // Writes queued while draining (the last pieces) are waited for too.
      let queue;
      do {
        queue = c.writeQueue;
        await queue;
      } while (queue !== c.writeQueue);
      const record = c.record;
      if (c.cancelRequested) {
        const at = now();
        Object.assign(record, {
          status: 'cancelled',
          endedAt: at,
          cancelledAt: at,
          durationMs: duration(c),
        });
        try {
          await store.cancel(record.recordingId, copy(record));
          record.byteLength = 0;
        } catch {
          record.cleanupPending = true;
          record.errorCode = 'recording_cancel_cleanup_pending';
          await store.put(copy(record)).catch(() => {});
        }
      } else {
        record.endedAt = now();
        record.durationMs = duration(c);
        record.status = c.failed || record.byteLength === 0 ? 'interrupted' : 'completed';
        try {
          await store.put(copy(record));
        } catch {
          c.failed = true;
          record.status = 'interrupted';
          await store.put(copy(record)).catch(() => {});
        }
      }
      c.finished = true;
      stopTracks(c);
      if (active === c) active = null;
      publish(c);
      c.resolveStop(copy(record));
      return copy(record);
    })();
    return c.finalizing;
  }

  function onPiece(c, blob) {
    if (!blob || blob.size === 0 || c.finished || c.cancelRequested) return;
    const size = blob.size;
    const index = c.part;
    c.part += 1;
    c.pendingBytes += size;
    queueWrite(c, async () => {
      try {
        await store.append(c.record.recordingId, index, blob);
        c.record.byteLength += size;
        c.record.durationMs = duration(c);
        await store.put(copy(c.record));
      } finally {
        c.pendingBytes -= size;
      }
    }).catch(() => {});
    if (c.pendingBytes > MAX_PENDING_BYTES && !c.backpressure) {
      c.backpressure = true;
      c.failed = true;
      c.record.status = 'interrupted';
      c.record.errorCode = 'recording_storage_backpressure';
      requestStop(c);
      publish(c);
    }
  }

  async function startInBrowser(id) {
    if (typeof mediaDevices?.getUserMedia !== 'function' || typeof Recorder !== 'function') {
      throw failures.unsupported();
    }
    let stream = null;
    let capture = null;
    try {
      try {
        stream = await mediaDevices.getUserMedia({
          audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true },
          video: false,
        });
      } catch {
        throw failures.permission();
      }
      if (cancelDuringStart) throw failures.cancelled();
      const chosen = MIME_CHOICES.find((type) => Recorder.isTypeSupported?.(type) === true);
      const media = new Recorder(stream, {
        ...(chosen ? { mimeType: chosen } : {}),
        audioBitsPerSecond: AUDIO_BITS_PER_SECOND,
      });
      const mime = media.mimeType || chosen || 'audio/webm';
      const startedAt = now();
      let resolveStop;
      const stopPromise = new Promise((resolve) => {
        resolveStop = resolve;
      });
      capture = {
        media,
        stream,
        part: 0,
        writeQueue: Promise.resolve(),
        pendingBytes: 0,
        backpressure: false,
        failed: false,
        accumulated: 0,
        runningSince: null,
        started: false,
        finished: false,
        stopRequested: false,
        cancelRequested: false,
        record: {
          recordingId: id,
          status: 'recording',
          startedAt,
          endedAt: null,
          durationMs: 0,
          byteLength: 0,
          mime,
          name: recordingFileName(startedAt, mime),
        },
        stopPromise,
        resolveStop,
        finalizing: null,
      };
      const c = capture;
      active = c;
      current = copy(c.record);
      media.addEventListener('dataavailable', (event) => onPiece(c, event.data));
      media.addEventListener('error', () => {
        c.failed = true;
        requestStop(c);
      });
      media.addEventListener('stop', () => void finalize(c));
      await queueWrite(c, () => store.put(copy(c.record)));
      if (c.stopRequested) {
        c.failed = true;
        return await finalize(c);
      }
      startClock(c);
      c.started = true;
      media.start(SLICE_MS);
      publish(c);
      return copy(current);
    } catch (error) {
      if (capture) {
        capture.failed = true;
        if (capture.media.state !== 'inactive') {
          // The recorder runs: stop it and let its "stop" event finalise the capture.
          capture.started = true;
          capture.stopRequested = true;
          freezeClock(capture);
          try {
            capture.media.stop();
          } catch {
            void finalize(capture);
          }
          await capture.stopPromise;
        } else {
          await finalize(capture);
        }
      } else {
        for (const track of stream?.getTracks() ?? []) track.stop();
      }
      throw error;
    }
  }

  async function start({ recordingId, shortcutRequestId } = {}) {
    if (startingId !== null || active) throw failures.active();
    const id = recordingId ?? randomUUID();
    startingId = id;
    cancelDuringStart = false;
    current = {
      recordingId: id,
      status: 'starting',
      startedAt: now(),
      durationMs: 0,
      byteLength: 0,
    };
    publish();
    try {
      if (!native) return await startInBrowser(id);
      const request = { recordingId: id };
      if (shortcutRequestId !== undefined) request.shortcutRequestId = shortcutRequestId;
      let answer = await callNative('native_recording_start', request);
      if (cancelDuringStart)
        answer = await callNative('native_recording_cancel', { recordingId: id });
      current = normalizeNativeRecord(answer);
      publish();
      return copy(current);
    } catch (error) {
      if (current?.recordingId === id && current.status === 'starting') {
        current = {
          ...current,
          status: cancelDuringStart ? 'cancelled' : 'interrupted',
          endedAt: now(),
        };
        publish();
      }
      throw error instanceof TransferError ? error : failures.startFailed();
    } finally {
      startingId = null;
    }
  }

  async function nativeAction(command) {
    current = normalizeNativeRecord(await callNative(command));
    publish();
    return copy(current);
  }

  async function pauseOrResume(action) {
    const c = active;
    if (!c || c.stopRequested) return copy(current);
    if (c.media.state !== (action === 'pause' ? 'recording' : 'paused')) {
      publish(c);
      return copy(c.record);
    }
    try {
      c.media[action]();
      if (action === 'pause') freezeClock(c);
      else startClock(c);
      c.record.status = action === 'pause' ? 'paused' : 'recording';
      c.record.durationMs = duration(c);
      await queueWrite(c, () => store.put(copy(c.record)));
    } catch {
      c.failed = true;
      await requestStop(c);
      throw failures.stateNotSaved();
    }
    publish(c);
    return copy(current);
  }

  async function cancel(recordingId) {
    const id = recordingId ?? active?.record.recordingId ?? startingId ?? current?.recordingId;
    if (!id) return null;
    if (startingId === id) cancelDuringStart = true;
    if (native) {
      const answer = normalizeNativeRecord(
        await callNative('native_recording_cancel', { recordingId: id }),
      );
      if (!current || current.recordingId === id) {
        current = answer;
        publish();
      }
      return copy(answer);
    }
    const c = active;
    if (c && c.record.recordingId === id) {
      c.cancelRequested = true;
      c.record.status = 'cancelled';
      c.record.cancelledAt = now();
      publish(c);
      let failure = null;
      try {
        await store.cancel(id, copy(c.record));
      } catch (error) {
        failure = error;
        c.record.cleanupPending = true;
      }
      const stopped = requestStop(c);
      stopTracks(c);
      if (failure) throw failure;
      return stopped;
    }
    const base = current?.recordingId === id ? current : await store.get(id);
    const record = { ...(base ?? { recordingId: id }), status: 'cancelled', cancelledAt: now() };
    await store.cancel(id, record);
    if (!current || current.recordingId === id) {
      current = copy(record);
      publish();
    }
    return copy(record);
  }

  return {
    start,
    pause: () => (native ? nativeAction('native_recording_pause') : pauseOrResume('pause')),
    resume: () => (native ? nativeAction('native_recording_resume') : pauseOrResume('resume')),
    async stop() {
      if (native) return nativeAction('native_recording_stop');
      if (active) return requestStop(active);
      if (startingId !== null) cancelDuringStart = true;
      return copy(current);
    },
    cancel,
    async status() {
      if (native) {
        current = normalizeNativeRecord(await callNative('native_recording_status'));
        return copy(current);
      }
      if (active) {
        active.record.durationMs = duration(active);
        if (current?.recordingId === active.record.recordingId) {
          current = { ...current, durationMs: active.record.durationMs };
        }
      }
      return copy(current);
    },
    async list() {
      if (native) {
        const answer = await callNative('native_recording_list');
        return Array.isArray(answer) ? answer.map(normalizeNativeRecord) : [];
      }
      const records = await store.list();
      for (const record of records) {
        if (
          RUNNING_STATES.has(record.status) &&
          record.recordingId !== active?.record.recordingId
        ) {
          record.status = 'interrupted';
          await store.put(record).catch(() => {});
        }
      }
      return records;
    },
    /** @param {(record: any) => void} listener */
    subscribe(listener) {
      subscribers.add(listener);
      return () => subscribers.delete(listener);
    },
  };
}
