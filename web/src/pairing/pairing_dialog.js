// The device pairing dialog: the owner side shows a one-time code and its QR image and allows the
// device that asks; the receiver side takes the code (typed, pasted, scanned or read from a
// picture), asks to join, and imports the configuration it receives.
//
// One session at a time, held in memory only. Every open and close raises a generation; each
// asynchronous step checks that its generation still holds (and that the dialog is open and the
// application may change its configuration), so a close or reopen ends old work without effects.
// One action and one poll run at a time. Closing an unfinished session cancels it on the server
// through a client of its own; the next open waits for that.

import { createPairingClient } from './pairing_client.js';
import { normalizePairingServer, validatePairingConfig } from './pairing_config.js';
import { pairingId, pairingLink, parsePairingCode, readPairingInput } from './pairing_code.js';
import { pairingErrorMessage, pairingFailure } from './pairing_errors.js';
import {
  createPairingJoin,
  createPairingOffer,
  openPairingConfig,
  pairingJoinAuth,
  pairingJoinAuthHash,
  sealPairingConfig,
  verifyPairingJoin,
} from './pairing_session.js';
import { PairingText as T } from './pairing_texts.js';
import { buildPairingView } from './pairing_view.js';

export { pairingErrorMessage };

/** Between two polls of the server. */
export const PAIRING_POLL_MS = 1800;
/** Failed polls in a row before polling stops and "重试连接" is offered. */
export const PAIRING_POLL_FAILURES = 5;
/** Camera frames are read at most this often. */
export const CAMERA_SCAN_MS = 250;
const CAMERA_MAX_SIDE = 960;
const PICTURE_MAX_SIDE = 1600;
const PICTURE_MAX_BYTES = 8 * 1024 * 1024;
// Larger pictures are refused before their pixels are decoded.
const PICTURE_MAX_PIXELS = 50_000_000;
const PICTURE_TYPES = new Set(['image/png', 'image/jpeg', 'image/webp']);
const NO_RETRY = new Set([
  'pairing_expired',
  'pairing_auth_failed',
  'pairing_conflict',
  'pairing_cancelled',
]);
const FINAL_POLL = new Set([
  'pairing_expired',
  'pairing_auth_failed',
  'pairing_cancelled',
  'pairing_existing_config',
]);

const loadRenderer = () => import('./qr_renderer.js');
const loadReader = () => import('./qr_reader.js');

/** @param {{serverUrl?: string, serverToken?: string, vaultKey?: string}} config */
const isConfigured = (config) =>
  ['serverUrl', 'serverToken', 'vaultKey'].every(
    (key) => typeof config?.[key] === 'string' && config[key] !== '',
  );
const hasConfiguration = (config) =>
  ['serverUrl', 'serverToken', 'vaultKey'].some(
    (key) => config?.[key] !== undefined && config[key] !== null && config[key] !== '',
  );

/** The stored configuration with its server normalised, checked against `server`. */
function checkedConfig(stored, server) {
  const serverUrl = normalizePairingServer(stored.serverUrl);
  return validatePairingConfig(
    { serverUrl, serverToken: stored.serverToken, vaultKey: stored.vaultKey },
    server ?? serverUrl,
  );
}

/**
 * @typedef {{serverUrl: string, serverToken: string, vaultKey: string}} PairingConfig
 * @typedef {object} PairingDialogOptions
 * @property {() => Promise<PairingConfig>} getConfig
 * @property {(config: PairingConfig, sessionId: string) => Promise<boolean>} importConfig
 * @property {(config: PairingConfig) => unknown} onConnected
 * @property {() => boolean} [canOperate]
 * @property {boolean} [nativeAndroid]
 * @property {typeof fetch} [fetchImpl]
 * @property {Document} [document]
 * @property {string} [defaultServerOrigin] put into the server field on every open
 * @property {string} [deviceName] this device's name in offers and joins
 */

/** @param {PairingDialogOptions} options */
export function createPairingDialog({
  getConfig,
  importConfig,
  onConnected,
  canOperate = () => true,
  fetchImpl,
  document = globalThis.document,
  defaultServerOrigin = '',
  deviceName = '浏览器设备',
}) {
  const window = /** @type {Window} */ (document.defaultView);
  const view = buildPairingView(document);
  const { dialog } = view;
  document.body.append(dialog);

  let generation = 0;
  /** @type {any} */
  let session = null;
  let pollTimer = 0;
  let polling = false;
  let acting = false;
  let opening = false;
  /** @type {(() => void) | null} */
  let retryAction = null;
  let pollErrorShown = false;
  /** @type {AbortController | null} */
  let controller = null;
  /** @type {Promise<void>} */
  let lastClose = Promise.resolve();
  const camera = { generation: 0, stream: /** @type {MediaStream | null} */ (null), frame: 0 };

  const isShown = () => dialog.open;
  const sessionNow = (current) => Date.now() + current.offset;

  function check(expected) {
    if (expected !== generation || !isShown() || !canOperate())
      throw pairingFailure('pairing_cancelled');
  }
  /** Awaits one step, then checks that the dialog session still holds. */
  async function step(expected, promise) {
    const value = await promise;
    check(expected);
    return value;
  }

  function setStatus(text) {
    view.status.textContent = text;
    view.status.hidden = text === '';
  }
  function showError(error) {
    view.error.textContent = pairingErrorMessage(error);
    view.error.hidden = false;
  }
  function hideError() {
    view.error.textContent = '';
    view.error.hidden = true;
    pollErrorShown = false;
  }
  function offerRetry(action) {
    retryAction = action;
    view.retry.hidden = false;
  }
  function clearRetry() {
    retryAction = null;
    view.retry.hidden = true;
  }
  function clearCanvas() {
    view.qr.getContext('2d')?.clearRect(0, 0, view.qr.width, view.qr.height);
  }

  function resetView() {
    for (const part of [view.owner, view.receiver, view.approval, view.camera, view.done])
      part.hidden = true;
    hideError();
    clearRetry();
    view.codeOutput.value = '';
    view.codeInput.value = '';
    view.codeInput.readOnly = false;
    for (const control of [view.join, view.scan, view.image]) control.disabled = false;
    clearCanvas();
    view.requester.textContent = '';
    view.expiry.textContent = '';
    setStatus('');
  }

  /**
   * Runs a button's action: one at a time; a failure is shown, and offered again with
   * "重试连接" where `retry` allows it.
   * @param {(expected: number) => Promise<void>} action
   * @param {boolean} retry
   */
  async function runAction(action, retry) {
    if (acting) return;
    acting = true;
    hideError();
    clearRetry();
    const expected = generation;
    try {
      check(expected);
      await action(expected);
    } catch (error) {
      if (expected === generation && isShown()) {
        showError(error);
        const code = /** @type {any} */ (error)?.code;
        if (retry && !NO_RETRY.has(code)) offerRetry(() => void runAction(action, retry));
      }
    } finally {
      if (expected === generation) acting = false;
    }
  }

  function schedulePoll() {
    window.clearTimeout(pollTimer);
    if (!isShown() || !session || session.finished) return;
    pollTimer = window.setTimeout(() => void poll(), PAIRING_POLL_MS);
  }

  async function ownerStart(expected, stored) {
    const server = normalizePairingServer(stored.serverUrl);
    const config = checkedConfig(stored, server);
    if (!session) {
      const api = createPairingClient({ serverUrl: server, fetchImpl, signal: controller?.signal });
      const capabilities = await step(expected, api.capabilities());
      if (capabilities.pairing !== true || !Number.isSafeInteger(capabilities.serverTime)) {
        throw pairingFailure('pairing_unavailable');
      }
      const offset = capabilities.serverTime - Date.now();
      const crypto = await step(
        expected,
        createPairingOffer({ serverUrl: server, deviceName, now: capabilities.serverTime }),
      );
      session = newSession('owner', crypto, api, offset, config);
    }
    const current = session;
    const hash = await step(expected, pairingJoinAuthHash(current.crypto.secret));
    await step(
      expected,
      current.api.create(current.crypto.offer, hash, current.config.serverToken),
    );
    const { drawQr } = await step(expected, loadRenderer());
    await step(expected, drawQr(view.qr, pairingLink(server, current.crypto.code)));
    view.codeOutput.value = current.crypto.code;
    setStatus(T.ownerWaiting);
    schedulePoll();
  }

  function newSession(role, crypto, api, offset, config = null) {
    return {
      role,
      crypto,
      config,
      api,
      offset,
      failures: 0,
      join: null,
      envelope: null,
      imported: false,
      connected: false,
      committing: false,
      finished: false,
    };
  }

  async function ownerPoll(expected, current) {
    const { id } = current.crypto.offer;
    const answer = await step(expected, current.api.status(id, current.config.serverToken));
    switch (answer.status) {
      case 'joined': {
        if (!answer.join) throw pairingFailure('pairing_invalid');
        await step(
          expected,
          verifyPairingJoin(current.crypto, answer.join, { now: sessionNow(current) }),
        );
        if (current.join && JSON.stringify(current.join) !== JSON.stringify(answer.join)) {
          throw pairingFailure('pairing_auth_failed');
        }
        current.join = answer.join;
        view.requester.textContent = T.requester(answer.join.deviceName);
        view.approval.hidden = false;
        setStatus(T.confirmDevice);
        break;
      }
      case 'approved':
        setStatus(T.ownerApprovedSeen);
        break;
      case 'consumed':
        current.finished = true;
        view.approval.hidden = true;
        view.codeOutput.value = T.codeSpent;
        clearCanvas();
        setStatus(T.ownerDone);
        view.done.hidden = false;
        break;
      case 'cancelled':
        throw pairingFailure('pairing_cancelled');
      default:
        break;
    }
  }

  async function receiverPoll(expected, current) {
    const { id } = current.crypto.offer;
    const { receiverToken } = current.crypto;
    const answer = current.imported
      ? { status: 'approved' }
      : await step(expected, current.api.receive(id, receiverToken));
    if (answer.status === 'cancelled') throw pairingFailure('pairing_cancelled');
    if (answer.status !== 'approved') return;
    if (!current.imported) {
      const config = await step(
        expected,
        openPairingConfig(current.crypto, answer.envelope, { now: sessionNow(current) }),
      );
      current.committing = true;
      let imported;
      try {
        imported = await importConfig(config, id);
      } finally {
        current.committing = false;
      }
      if (imported !== true) throw pairingFailure('pairing_existing_config');
      current.imported = true;
      current.config = config;
    }
    // Kept apart from `imported`: a hook that failed once runs again before the acknowledgement.
    if (!current.connected) {
      await onConnected(current.config);
      current.connected = true;
    }
    check(expected);
    await step(expected, current.api.ack(id, receiverToken));
    current.finished = true;
    setStatus(T.receiverDone);
    view.receiver.hidden = true;
    view.done.hidden = false;
  }

  async function poll() {
    const current = session;
    if (polling || !isShown() || !current || current.finished) return;
    if (document.visibilityState === 'hidden') {
      schedulePoll();
      return;
    }
    polling = true;
    const expected = generation;
    let again = true;
    try {
      if (sessionNow(current) >= current.crypto.offer.expiresAt) {
        again = false;
        if (current.role === 'receiver' && current.imported) {
          current.finished = true;
          setStatus(T.receiverDoneUnacknowledged);
          view.receiver.hidden = true;
          view.done.hidden = false;
        } else {
          showError(pairingFailure('pairing_expired'));
        }
        return;
      }
      if (current.role === 'owner') await ownerPoll(expected, current);
      else await receiverPoll(expected, current);
      current.failures = 0;
      if (pollErrorShown) hideError();
      const minutes = Math.ceil((current.crypto.offer.expiresAt - sessionNow(current)) / 60_000);
      view.expiry.textContent = T.remaining(Math.max(1, minutes));
    } catch (error) {
      if (expected !== generation || !isShown()) {
        again = false;
        return;
      }
      showError(error);
      pollErrorShown = true;
      const code = /** @type {any} */ (error)?.code;
      if (FINAL_POLL.has(code)) {
        again = false;
      } else {
        current.failures += 1;
        if (current.failures >= PAIRING_POLL_FAILURES) {
          again = false;
          offerRetry(() => {
            current.failures = 0;
            void poll();
          });
        }
      }
    } finally {
      if (expected === generation) {
        polling = false;
        if (again) schedulePoll();
      }
    }
  }

  async function approve(expected) {
    const current = session;
    if (!current || current.role !== 'owner' || !current.join) return;
    const stored = await step(expected, getConfig());
    const fresh = checkedConfig(stored, current.config.serverUrl);
    if (JSON.stringify(fresh) !== JSON.stringify(current.config))
      throw pairingFailure('pairing_config_changed');
    if (!current.envelope) {
      current.envelope = await step(
        expected,
        sealPairingConfig(current.crypto, current.join, current.config, {
          now: sessionNow(current),
        }),
      );
    }
    await step(
      expected,
      current.api.approve(
        current.crypto.offer.id,
        current.join.mac,
        current.envelope,
        current.config.serverToken,
      ),
    );
    view.approval.hidden = true;
    setStatus(T.ownerApproved);
    schedulePoll();
  }

  async function copyCode(expected) {
    const current = session;
    if (!current || current.finished || sessionNow(current) >= current.crypto.offer.expiresAt) {
      throw pairingFailure('pairing_expired');
    }
    await step(expected, window.navigator.clipboard.writeText(current.crypto.code));
    setStatus(T.copied);
  }

  async function join(expected) {
    const stored = await step(expected, getConfig());
    if (hasConfiguration(stored)) throw pairingFailure('pairing_existing_config');
    const input = readPairingInput(view.codeInput.value, view.server.value);
    if (!session) {
      const api = createPairingClient({
        serverUrl: input.serverUrl,
        fetchImpl,
        signal: controller?.signal,
      });
      const capabilities = await step(expected, api.capabilities());
      if (capabilities.pairing !== true || !Number.isSafeInteger(capabilities.serverTime)) {
        throw pairingFailure('pairing_unavailable');
      }
      const offset = capabilities.serverTime - Date.now();
      const id = await step(expected, pairingId(parsePairingCode(input.code)));
      const answer = await step(expected, api.status(id));
      const crypto = await step(
        expected,
        createPairingJoin({
          code: input.code,
          offer: answer.offer,
          deviceName,
          serverUrl: input.serverUrl,
          now: capabilities.serverTime,
        }),
      );
      session = newSession('receiver', crypto, api, offset);
    }
    const current = session;
    const auth = await step(expected, pairingJoinAuth(current.crypto.secret));
    await step(
      expected,
      current.api.join(
        current.crypto.offer.id,
        current.crypto.join,
        current.crypto.receiverToken,
        auth,
      ),
    );
    for (const control of [view.join, view.scan, view.image]) control.disabled = true;
    view.codeInput.readOnly = true;
    setStatus(T.allowOn(current.crypto.offer.deviceName));
    schedulePoll();
  }

  /** Draws `source` scaled to fit `maxSide` and reads a QR code from its pixels. */
  async function readPixels(source, width, height, maxSide, options) {
    const { readQr } = await loadReader();
    const scale = Math.min(1, maxSide / Math.max(width, height));
    const canvas = document.createElement('canvas');
    canvas.width = Math.max(1, Math.round(width * scale));
    canvas.height = Math.max(1, Math.round(height * scale));
    try {
      const context = /** @type {CanvasRenderingContext2D} */ (
        canvas.getContext('2d', { willReadFrequently: true })
      );
      context.drawImage(source, 0, 0, canvas.width, canvas.height);
      return readQr(context.getImageData(0, 0, canvas.width, canvas.height), options);
    } finally {
      canvas.width = 0;
      canvas.height = 0;
    }
  }

  /** Loads a picture far enough to know its size; its pixels are decoded only when drawn. */
  function loadPicture(file) {
    const url = URL.createObjectURL(file);
    const image = new window.Image();
    const loaded = new Promise((resolve, reject) => {
      image.onload = () => resolve(image);
      image.onerror = () => reject(pairingFailure('pairing_invalid'));
    });
    image.src = url;
    return {
      loaded,
      release() {
        image.onload = null;
        image.onerror = null;
        image.removeAttribute('src');
        URL.revokeObjectURL(url);
      },
    };
  }

  async function recognizePicture(expected, file) {
    if (!PICTURE_TYPES.has(file.type) || file.size > PICTURE_MAX_BYTES)
      throw pairingFailure('pairing_invalid');
    const picture = loadPicture(file);
    try {
      const image = await step(expected, picture.loaded);
      const width = image.naturalWidth;
      const height = image.naturalHeight;
      if (width < 1 || height < 1 || width * height > PICTURE_MAX_PIXELS)
        throw pairingFailure('pairing_invalid');
      const text = await step(
        expected,
        readPixels(image, width, height, PICTURE_MAX_SIDE, { inversionAttempts: 'attemptBoth' }),
      );
      if (text === null) throw pairingFailure('pairing_invalid');
      view.codeInput.value = readPairingInput(text, view.server.value).code;
      setStatus(T.imageRead);
    } finally {
      picture.release();
    }
  }

  function stopCamera() {
    camera.generation += 1;
    if (camera.frame) window.cancelAnimationFrame(camera.frame);
    camera.frame = 0;
    for (const track of camera.stream?.getTracks() ?? []) track.stop();
    camera.stream = null;
    view.video.srcObject = null;
    view.camera.hidden = true;
  }

  async function scan(expected) {
    const media = window.navigator.mediaDevices;
    if (typeof media?.getUserMedia !== 'function') throw pairingFailure('pairing_camera');
    stopCamera();
    const cameraGeneration = camera.generation;
    await step(expected, loadReader());
    const stream = await media.getUserMedia({
      video: { facingMode: 'environment', width: { ideal: CAMERA_MAX_SIDE } },
      audio: false,
    });
    if (expected !== generation || cameraGeneration !== camera.generation || !isShown()) {
      for (const track of stream.getTracks()) track.stop();
      return;
    }
    camera.stream = stream;
    view.camera.hidden = false;
    view.video.srcObject = stream;
    try {
      await view.video.play();
    } catch (error) {
      stopCamera();
      throw error;
    }
    let lastScan = -Infinity;
    const frame = async (time) => {
      camera.frame = 0;
      if (cameraGeneration !== camera.generation || !camera.stream) return;
      if (document.visibilityState === 'hidden') {
        stopCamera();
        return;
      }
      const { videoWidth, videoHeight } = view.video;
      if (time - lastScan > CAMERA_SCAN_MS && videoWidth > 0 && videoHeight > 0) {
        lastScan = time;
        const text = await readPixels(view.video, videoWidth, videoHeight, CAMERA_MAX_SIDE);
        if (cameraGeneration !== camera.generation) return;
        if (text !== null) {
          try {
            view.codeInput.value = readPairingInput(text, view.server.value).code;
            setStatus(T.scanned);
            stopCamera();
            return;
          } catch (error) {
            showError(error);
          }
        }
      }
      camera.frame = window.requestAnimationFrame(frame);
    };
    camera.frame = window.requestAnimationFrame(frame);
  }

  async function open(role, code = '') {
    if (!canOperate() || opening || isShown()) return;
    if (role !== 'owner' && role !== 'receiver') throw pairingFailure('pairing_invalid');
    opening = true;
    generation += 1;
    const expected = generation;
    try {
      await lastClose;
      const stored = await getConfig();
      if (expected !== generation || !canOperate()) return;
      if (role === 'receiver' && hasConfiguration(stored))
        throw pairingFailure('pairing_existing_config');
      if (role === 'owner' && !isConfigured(stored)) throw pairingFailure('pairing_invalid_config');
      resetView();
      controller = new AbortController();
      view.owner.hidden = role !== 'owner';
      view.receiver.hidden = role !== 'receiver';
      view.codeInput.value = code;
      view.server.value = defaultServerOrigin;
      dialog.showModal();
      if (role === 'receiver') {
        setStatus(T.receiverStart);
        view.codeInput.focus();
        return;
      }
      await runAction((current) => ownerStart(current, stored), true);
    } finally {
      opening = false;
    }
  }

  function close() {
    if (session?.committing) {
      setStatus(T.saving);
      return lastClose;
    }
    generation += 1;
    window.clearTimeout(pollTimer);
    controller?.abort();
    controller = null;
    polling = false;
    acting = false;
    retryAction = null;
    const dropped = session;
    session = null;
    dropped?.crypto?.secret?.fill(0);
    stopCamera();
    resetView();
    if (isShown()) dialog.close();
    if (dropped?.crypto && dropped.api && !dropped.finished) {
      const who =
        dropped.role === 'owner'
          ? { token: dropped.config.serverToken }
          : { receiverToken: dropped.crypto.receiverToken };
      const closing = createPairingClient({ serverUrl: dropped.api.origin, fetchImpl });
      lastClose = closing.cancel(dropped.crypto.offer.id, who).then(
        () => {},
        () => {},
      );
    }
    return lastClose;
  }

  view.close.addEventListener('click', () => void close());
  view.done.addEventListener('click', () => void close());
  view.reject.addEventListener('click', () => void close());
  view.retry.addEventListener('click', () => {
    const action = retryAction;
    clearRetry();
    hideError();
    action?.();
  });
  view.approve.addEventListener('click', () => void runAction(approve, true));
  view.copy.addEventListener('click', () => void runAction(copyCode, false));
  view.receiver.addEventListener('submit', (event) => {
    event.preventDefault();
    void runAction(join, true);
  });
  view.image.addEventListener('click', () => view.imageInput.click());
  view.imageInput.addEventListener('change', () => {
    const file = view.imageInput.files?.[0];
    view.imageInput.value = '';
    if (file) void runAction((current) => recognizePicture(current, file), false);
  });
  view.scan.addEventListener('click', () => void runAction(scan, false));
  view.stopCamera.addEventListener('click', () => stopCamera());
  // Escape is taken before the dialog's own handling, so a running import keeps it open.
  dialog.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    void close();
  });
  dialog.addEventListener('cancel', (event) => {
    event.preventDefault();
    void close();
  });
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') {
      if (camera.stream) stopCamera();
    } else if (isShown() && session) {
      void poll();
    }
  });

  return {
    open,
    close,
    isOpen: () => isShown() || opening,
    element: dialog,
  };
}
