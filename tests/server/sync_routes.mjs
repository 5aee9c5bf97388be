// POST /api/sync, as the client expects its peer.
//
// Per vault: notes id -> {id, body, createdAt, updatedAt, deletedAt, pinned, revision, deviceId,
// opId, purgedAt?, purgeProof?, seq}; applied opId -> {noteId, revision}; a change counter `seq`.
// Operations are taken in order:
//   - an opId seen before is listed as accepted again and changes nothing (the client re-sends
//     accepted operations while a reply has more);
//   - an operation on a purged note, or whose base revision is not the note's revision, is a
//     conflict carrying the operation exactly as received and the server's note (none for an
//     unknown note; such an operation is accepted as a new note unless strictUnknownBase);
//   - otherwise the note moves to the next revision under this device and operation.
// Changes: every note changed after the request's cursor, in change order, each once in its latest
// state, the request's own accepted changes (its echoes) included, cut to pageSize. The cursor is
// the change counter of the last one listed; hasMore tells whether later changes remain.

import { errorReply } from './replies.mjs';

const MAX_OPERATIONS = 500;
const MAX_REQUEST_BYTES = 2_000_000;

const isInteger = (value) => Number.isSafeInteger(value);

/** The RemoteNote form of a stored note. */
export function remoteNote(note) {
  const remote = {
    id: note.id,
    body: note.body,
    createdAt: note.createdAt,
    updatedAt: note.updatedAt,
    deletedAt: note.deletedAt ?? null,
    pinned: note.pinned,
    revision: note.revision,
    deviceId: note.deviceId,
    opId: note.opId,
  };
  if (note.purgedAt != null) {
    remote.purgedAt = note.purgedAt;
    remote.purgeProof = note.purgeProof;
  }
  return remote;
}

function validOperation(operation) {
  return (
    operation !== null &&
    typeof operation === 'object' &&
    typeof operation.opId === 'string' &&
    operation.opId !== '' &&
    typeof operation.noteId === 'string' &&
    operation.noteId !== '' &&
    isInteger(operation.baseRevision) &&
    operation.baseRevision >= 0 &&
    typeof operation.body === 'string' &&
    operation.body.startsWith('tw1.') &&
    isInteger(operation.createdAt) &&
    isInteger(operation.updatedAt) &&
    (operation.deletedAt === null || isInteger(operation.deletedAt)) &&
    typeof operation.pinned === 'boolean' &&
    !('baseBody' in operation)
  );
}

/** @param {any} shared the server's state and helpers */
export function syncRoutes(shared) {
  function sync({ body, text, token }) {
    if (body.length > MAX_REQUEST_BYTES)
      return errorReply(413, '同步请求过大', 'payload_too_large');
    let request;
    try {
      request = JSON.parse(text);
    } catch {
      return errorReply(400, '同步请求不是 JSON', 'invalid_request');
    }
    if (request?.protocolVersion !== 1)
      return errorReply(400, '不支持的同步协议版本', 'unsupported_protocol');
    if (
      typeof request.vaultId !== 'string' ||
      typeof request.deviceId !== 'string' ||
      !isInteger(request.cursor) ||
      request.cursor < 0 ||
      !Array.isArray(request.operations)
    ) {
      return errorReply(400, '同步请求格式不正确', 'invalid_request');
    }
    if (request.operations.length > MAX_OPERATIONS)
      return errorReply(400, '单次同步的操作过多', 'too_many_operations');
    if (!request.operations.every(validOperation))
      return errorReply(400, '同步操作格式不正确', 'invalid_operation');
    const mismatch = shared.bindVault(token, request.vaultId);
    if (mismatch !== null) return mismatch;

    const vault = shared.vault(request.vaultId);
    const accepted = [];
    const conflicts = [];
    for (const operation of request.operations) {
      if (vault.applied.has(operation.opId)) {
        accepted.push(operation.opId);
        continue;
      }
      const note = vault.notes.get(operation.noteId);
      if (note?.purgedAt != null) {
        conflicts.push({ clientOperation: operation, serverNote: remoteNote(note) });
        continue;
      }
      const revision = note?.revision ?? 0;
      if (
        operation.baseRevision !== revision &&
        (note !== undefined || shared.knobs.strictUnknownBase)
      ) {
        conflicts.push(
          note === undefined
            ? { clientOperation: operation }
            : { clientOperation: operation, serverNote: remoteNote(note) },
        );
        continue;
      }
      vault.seq += 1;
      vault.notes.set(operation.noteId, {
        id: operation.noteId,
        body: operation.body,
        createdAt: operation.createdAt,
        updatedAt: operation.updatedAt,
        deletedAt: operation.deletedAt,
        pinned: operation.pinned,
        revision: revision + 1,
        deviceId: request.deviceId,
        opId: operation.opId,
        seq: vault.seq,
      });
      vault.applied.set(operation.opId, { noteId: operation.noteId, revision: revision + 1 });
      accepted.push(operation.opId);
    }

    const changed = [...vault.notes.values()]
      .filter((note) => note.seq > request.cursor)
      .sort((a, b) => a.seq - b.seq);
    const page = changed.slice(0, shared.knobs.pageSize);
    const cursor = page.length > 0 ? page[page.length - 1].seq : request.cursor;
    const acceptedIds = new Set(accepted);
    const listed = shared.knobs.omitEchoes
      ? page.filter((note) => !acceptedIds.has(note.opId))
      : page;
    return {
      status: 200,
      body: {
        protocolVersion: 1,
        acceptedOpIds: accepted,
        changes: listed.map(remoteNote),
        conflicts,
        cursor,
        hasMore: changed.length > page.length,
      },
    };
  }

  return [{ method: 'POST', path: '/api/sync', handle: sync }];
}
