// Conflict copies: when two edits of one note cannot be merged, the remote text becomes a new
// note whose first line carries a visible mark.
//
// Id: "conflict." + base64url(SHA-256(copy domain + note id + ":" + id1 + ":" + id2)[0..18]), with
// the two operation ids sorted, so every device that meets the same pair of operations makes the
// same copy, whichever side was local there, and none makes it twice.

import { CONFLICT_COPY_DOMAIN, SNAPSHOT_MARKER } from '../domain_texts.js';
import { commitNormalForm } from '../store/records.js';
import { bytesToBase64Url } from '../vault/base64.js';

export const CONFLICT_MARK = '（冲突副本）';
export const UNTITLED_NOTE = '未命名笔记';
const ID_PREFIX = 'conflict.';
const ID_DIGEST_BYTES = 18;

/**
 * The text with the conflict mark, once, at the end of its first non-empty line.
 * @param {string} text
 * @returns {string}
 */
export function conflictCopyTitle(text) {
  const lines = String(text).split('\n');
  const titleAt = lines.findIndex((line) => line.trim() !== '');
  if (titleAt < 0) return UNTITLED_NOTE + CONFLICT_MARK;
  let title = lines[titleAt].trimEnd();
  while (title.endsWith(CONFLICT_MARK)) title = title.slice(0, -CONFLICT_MARK.length).trimEnd();
  lines[titleAt] = title + ' ' + CONFLICT_MARK;
  return lines.join('\n');
}

/**
 * The id of the copy made when the operations `localOpId` and `remoteOpId` of one note meet.
 * @param {string} noteId
 * @param {string | null | undefined} localOpId
 * @param {string | null | undefined} remoteOpId
 * @returns {Promise<string>} 33 characters
 */
export async function conflictCopyId(noteId, localOpId, remoteOpId) {
  const [first, second] = [localOpId, remoteOpId]
    .map((id) => (typeof id === 'string' && id !== '' ? id : 'unknown'))
    .sort();
  const text = CONFLICT_COPY_DOMAIN + noteId + ':' + first + ':' + second;
  const digest = new Uint8Array(
    await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text)),
  );
  return ID_PREFIX + bytesToBase64Url(digest.subarray(0, ID_DIGEST_BYTES));
}

/**
 * The operation id that stands in for a local edit with no pending operation: derived from the
 * note's exact state, so a retry of the same resolution finds the same copy.
 * @param {import('../store/records.js').Note} note
 * @returns {Promise<string>}
 */
export function substituteOperationId(note) {
  return conflictCopyId(note.id, JSON.stringify(commitNormalForm(note)), SNAPSHOT_MARKER);
}

/**
 * The conflict copy of a remote text: a new, never synced, live note.
 * @param {string} id
 * @param {string} remoteBody
 * @param {number} now
 * @returns {import('../store/records.js').Note}
 */
export function buildConflictCopy(id, remoteBody, now) {
  return {
    id,
    body: conflictCopyTitle(remoteBody),
    createdAt: now,
    updatedAt: now,
    deletedAt: null,
    pinned: false,
    serverRevision: 0,
    syncedBody: null,
  };
}
