// Images travel beside the notes, sealed: before a sync exchange sends its operations, each image
// they reference is uploaded once per target (server address and vault), and after a run a
// background pass fetches the images that local notes reference but this device lacks.
//
// One thing differs from a strict "every referenced image must be on the server first": an image
// that this device does not hold and the server does not have either (a reference typed or
// pasted from elsewhere, a lost record) is skipped. Its note's text still travels; the image
// waits, shown as waiting, and the download pass keeps asking for it with its back-off.
//
// Images are handled strictly one after another, one request at a time.

import {
  decodeAttachmentBase64,
  encodeAttachmentBase64,
  parseAttachmentReferences,
} from '../attachments/attachment_record.js';
import { decryptAttachment, encryptAttachment } from '../attachments/attachment_envelope.js';
import { AttachmentError } from '../attachments/attachment_error.js';
import {
  ATTACHMENT_SYNC_MESSAGES,
  readAttachmentTarget,
  sameAttachmentTarget,
} from './attachment_target.js';
import {
  IMAGE_REQUEST_LIMITS,
  attachmentHttpError,
  discardBody,
  imageRequest,
  isSuccess,
  readLimitedBody,
} from './image_request.js';

/** Bounds and back-off of one download pass. */
export const DOWNLOAD_PASS = Object.freeze({
  maxAttempts: 8,
  maxMs: 5000,
  backOffBaseMs: 2000,
  backOffMaxMs: 120_000,
  backOffMaxExponent: 6,
});

/**
 * The store operations and fetch that image sync works through.
 * @typedef {object} AttachmentSyncAdapter
 * @property {(key: string, fallback?: any) => Promise<any>} getMeta
 * @property {(id: string) => Promise<AttachmentRecord | null>} getAttachment
 * @property {(record: object) => Promise<void>} putAttachment
 * @property {(ids: Iterable<string>) => Promise<Set<string>>} [getAttachmentPresence]
 * @property {() => Promise<Array<{body: string}>>} getOutboxOperations
 * @property {() => Promise<import('../store/records.js').Note[]>} getAllNotes
 * @property {typeof fetch} fetch
 */

/** @typedef {import('./image_request.js').RequestTiming} RequestTiming */
/** @typedef {import('../attachments/attachment_record.js').AttachmentRecord} AttachmentRecord */

/**
 * The distinct image ids the texts reference, in order of first appearance.
 * @param {Iterable<string | null | undefined>} bodies
 * @returns {string[]}
 */
export function referencedAttachmentIds(bodies) {
  const ids = new Set();
  for (const body of bodies) {
    for (const reference of parseAttachmentReferences(body)) ids.add(reference.id);
  }
  return [...ids];
}

/**
 * Fetches one image, opens it and stores it as held by the server for this target.
 * @param {AttachmentSyncAdapter} adapter
 * @param {import('./attachment_target.js').AttachmentTarget} target
 * @param {string} id
 * @param {{timing?: RequestTiming}} [options]
 */
export async function downloadAttachment(adapter, target, id, { timing } = {}) {
  const envelope = await imageRequest(
    adapter,
    target,
    id,
    { method: 'GET' },
    async (response, signal) => {
      if (!isSuccess(response)) throw await attachmentHttpError(response, signal);
      return readLimitedBody(response, IMAGE_REQUEST_LIMITS.envelopeBytes, {
        allowEmpty: false,
        ...signal,
      });
    },
    timing,
  );
  const opened = await decryptAttachment(envelope, id, target.vaultKey);
  const record = {
    ...opened,
    encryptedEnvelope: encodeAttachmentBase64(envelope),
    encryptedFor: target.vaultId,
    uploadedFor: target.target,
  };
  // A pass that straddles a settings change must not store an image under the old target.
  if (!sameAttachmentTarget(await readAttachmentTarget(adapter), target)) {
    throw new AttachmentError(ATTACHMENT_SYNC_MESSAGES.targetChanged, 'attachment_target_changed');
  }
  await adapter.putAttachment(record);
  return record;
}

/** The server answered that it does not have the image. */
function missingOnServer(error) {
  return error instanceof AttachmentError && /** @type {any} */ (error).status === 404;
}

/**
 * Uploads the images that the operations (default: the whole outbox) reference, each once per
 * target. The sync exchange calls it after sealing its batch and before its request; a failure
 * ends the exchange before anything is sent.
 * @param {AttachmentSyncAdapter} adapter
 * @param {Array<{body: string}>} [operations]
 * @param {{timing?: RequestTiming}} [options]
 * @returns {Promise<{uploaded: number}>}
 */
export async function uploadReferencedAttachments(adapter, operations, { timing } = {}) {
  const sending = operations ?? (await adapter.getOutboxOperations());
  const ids = referencedAttachmentIds(sending.map((operation) => operation.body));
  if (ids.length === 0) return { uploaded: 0 };
  const target = await readAttachmentTarget(adapter);
  let uploaded = 0;
  for (const id of ids) {
    let record = await adapter.getAttachment(id);
    if (!record) {
      try {
        await downloadAttachment(adapter, target, id, { timing });
      } catch (error) {
        if (!missingOnServer(error)) throw error;
      }
      continue;
    }
    if (record.uploadedFor === target.target) continue;
    // An envelope made for this vault is reused for any server; only a new key seals again.
    if (!record.encryptedEnvelope || record.encryptedFor !== target.vaultId) {
      const envelope = await encryptAttachment(record, target.vaultKey);
      record = {
        ...record,
        encryptedEnvelope: encodeAttachmentBase64(envelope),
        encryptedFor: target.vaultId,
        uploadedFor: null,
      };
      await adapter.putAttachment(record);
    }
    await imageRequest(
      adapter,
      target,
      id,
      {
        method: 'PUT',
        body: decodeAttachmentBase64(record.encryptedEnvelope),
        headers: { 'Content-Type': 'application/octet-stream' },
      },
      async (response, signal) => {
        if (!isSuccess(response)) throw await attachmentHttpError(response, signal);
        discardBody(response);
      },
      timing,
    );
    await adapter.putAttachment({ ...record, uploadedFor: target.target });
    uploaded += 1;
  }
  return { uploaded };
}

/**
 * @typedef {object} DownloadSummary
 * @property {number} downloaded
 * @property {number} missing referenced images still not held after the pass
 * @property {number} pending the same as missing
 * @property {number} deferred missing images not attempted (in back-off, or over the budget)
 * @property {Array<{id: string, code: string, message: string}>} errors one per failed attempt
 */

/**
 * Back-off of failed downloads, one per adapter for the life of the page.
 * @type {WeakMap<object, {target: string, entries: Map<string, {failures: number, retryAt: number}>}>}
 */
const backOffStates = new WeakMap();

/** @param {number} failures */
export function downloadRetryDelay(failures) {
  const exponent = Math.min(failures - 1, DOWNLOAD_PASS.backOffMaxExponent);
  return Math.min(DOWNLOAD_PASS.backOffMaxMs, DOWNLOAD_PASS.backOffBaseMs * 2 ** exponent);
}

/**
 * Fetches images that stored notes reference and this device lacks, the priority note's first,
 * at most 8 attempts and 5 s per pass.
 * @param {AttachmentSyncAdapter} adapter
 * @param {{priorityNoteId?: string | null, includeDeleted?: boolean, now?: () => number,
 *   timing?: RequestTiming}} [options]
 * @returns {Promise<DownloadSummary>}
 */
export async function downloadMissingAttachments(
  adapter,
  { priorityNoteId = null, includeDeleted = true, now = Date.now, timing } = {},
) {
  const notes = (await adapter.getAllNotes()).filter(
    (note) =>
      note.purgedAt == null &&
      (includeDeleted || note.deletedAt == null || note.deletedAt === 0 || note.id === priorityNoteId),
  );
  const priority = notes.filter((note) => note.id === priorityNoteId);
  const ordered = [...priority, ...notes.filter((note) => note.id !== priorityNoteId)];
  const ids = referencedAttachmentIds(ordered.map((note) => note.body));

  let missing;
  if (typeof adapter.getAttachmentPresence === 'function') {
    const present = await adapter.getAttachmentPresence(ids);
    missing = ids.filter((id) => !present.has(id));
  } else {
    missing = [];
    for (const id of ids) if (!(await adapter.getAttachment(id))) missing.push(id);
  }
  if (missing.length === 0) return { downloaded: 0, missing: 0, pending: 0, deferred: 0, errors: [] };

  const target = await readAttachmentTarget(adapter);
  let backOff = backOffStates.get(adapter);
  if (backOff === undefined || backOff.target !== target.target) {
    backOff = { target: target.target, entries: new Map() };
    backOffStates.set(adapter, backOff);
  }
  const stillMissing = new Set(missing);
  for (const id of [...backOff.entries.keys()]) if (!stillMissing.has(id)) backOff.entries.delete(id);

  let downloaded = 0;
  let attempts = 0;
  /** @type {DownloadSummary['errors']} */
  const errors = [];
  const startedAt = now();
  for (const id of missing) {
    if (attempts >= DOWNLOAD_PASS.maxAttempts || now() - startedAt >= DOWNLOAD_PASS.maxMs) break;
    const entry = backOff.entries.get(id);
    if (entry !== undefined && entry.retryAt > now()) continue;
    attempts += 1;
    try {
      await downloadAttachment(adapter, target, id, { timing });
      downloaded += 1;
      backOff.entries.delete(id);
    } catch (error) {
      const failures = (entry?.failures ?? 0) + 1;
      backOff.entries.set(id, { failures, retryAt: now() + downloadRetryDelay(failures) });
      errors.push({
        id,
        code: typeof error?.code === 'string' ? error.code : 'attachment_download_failed',
        message: String(error?.message ?? ''),
      });
    }
  }
  const left = missing.length - downloaded;
  return {
    downloaded,
    missing: left,
    pending: left,
    deferred: missing.length - attempts,
    errors,
  };
}
