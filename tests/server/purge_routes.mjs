// GET /api/notes/capabilities and POST /api/notes/purge.
//
// A purge batch is all or nothing: every entry must name a stored, unpurged note at its expected
// revision and deletion time, with an empty-body envelope and a sealed proof (which the server
// cannot open: it has no key). Each note then becomes a tombstone at the next revision carrying
// the given empty body and proof, and its receipt is that tombstone as a RemoteNote. Later syncs
// deliver the tombstone as a change.

import { errorReply } from './replies.mjs';
import { remoteNote } from './sync_routes.mjs';

const DEFAULT_CAPABILITIES = Object.freeze({
  protocolVersion: 1,
  permanentDelete: true,
  maxNotes: 8,
});
const MAX_EMPTY_BODY_CHARS = 256;
const MAX_PROOF_CHARS = 4096;

/** @param {any} shared the server's state and helpers */
export function purgeRoutes(shared) {
  const capabilities = () => shared.knobs.capabilities ?? DEFAULT_CAPABILITIES;

  function purge({ text, token }) {
    let request;
    try {
      request = JSON.parse(text);
    } catch {
      return errorReply(400, '删除请求不是 JSON', 'invalid_request');
    }
    const maxNotes = Number.isSafeInteger(capabilities().maxNotes) ? capabilities().maxNotes : 8;
    if (
      request?.protocolVersion !== 1 ||
      typeof request.vaultId !== 'string' ||
      typeof request.deviceId !== 'string' ||
      typeof request.requestId !== 'string' ||
      request.confirmDelete !== true ||
      !Array.isArray(request.notes) ||
      request.notes.length < 1 ||
      request.notes.length > maxNotes
    ) {
      return errorReply(400, '删除请求格式不正确', 'invalid_request');
    }
    const mismatch = shared.bindVault(token, request.vaultId);
    if (mismatch !== null) return mismatch;
    const vault = shared.vault(request.vaultId);
    const unchanged = request.notes.every((entry) => {
      const note = vault.notes.get(entry?.id);
      return (
        note !== undefined &&
        note.purgedAt == null &&
        note.revision === entry.expectedRevision &&
        note.deletedAt === entry.expectedDeletedAt &&
        typeof entry.opId === 'string' &&
        entry.opId !== '' &&
        typeof entry.emptyBody === 'string' &&
        entry.emptyBody.startsWith('tw1.') &&
        entry.emptyBody.length <= MAX_EMPTY_BODY_CHARS &&
        typeof entry.purgeProof === 'string' &&
        entry.purgeProof.startsWith('twp1.') &&
        entry.purgeProof.length <= MAX_PROOF_CHARS
      );
    });
    if (
      !unchanged ||
      new Set(request.notes.map((entry) => entry.id)).size !== request.notes.length
    ) {
      return errorReply(409, '笔记已在其他设备改变，未删除', 'purge_changed');
    }
    const purgedAt = shared.now();
    const receipts = request.notes.map((entry) => {
      vault.seq += 1;
      const note = {
        ...vault.notes.get(entry.id),
        body: entry.emptyBody,
        deletedAt: entry.expectedDeletedAt,
        pinned: false,
        revision: entry.expectedRevision + 1,
        opId: entry.opId,
        deviceId: request.deviceId,
        purgedAt,
        purgeProof: entry.purgeProof,
        seq: vault.seq,
      };
      vault.notes.set(entry.id, note);
      vault.applied.set(entry.opId, { noteId: entry.id, revision: note.revision });
      return remoteNote(note);
    });
    return { status: 200, body: { protocolVersion: 1, notes: receipts } };
  }

  return [
    {
      method: 'GET',
      path: '/api/notes/capabilities',
      handle: () => ({ status: 200, body: capabilities() }),
    },
    { method: 'POST', path: '/api/notes/purge', handle: purge },
  ];
}
