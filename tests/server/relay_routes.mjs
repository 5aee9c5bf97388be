// The relay endpoints under /api/transfers: files sealed by the client (the server never sees a
// key) kept per vault as a descriptor, a status and the chunk envelopes received so far.
//
// A chunk is stored only when its whole body arrived with the exact length its index calls for
// and the "TWT1" magic. Create and complete are idempotent (a client may send them again after
// losing an answer); a create that differs from the stored descriptor is a conflict. An expired
// or deleted file answers 410 {code: "transfer_expired"}. Recordings carry processing fields
// (version 2) that the processing controls move, each control checked against controlRevision
// and idempotent per requestId. Knobs: `relayPresence` (the listing's processor presence),
// `relayBudgetEnforced` (default true), `relayRetentionMs` (how long a ready file stays).

import { createHash } from 'node:crypto';
import { errorReply } from './replies.mjs';

const CHUNK_SIZE = 8_388_608;
const ENVELOPE_OVERHEAD = 32;
const MAX_BYTES = 1_999_999_999;
const MAX_METADATA_CHARS = 65_536;
const MAX_PAGE = 100;
const DEFAULT_RETENTION_MS = 7 * 24 * 3600 * 1000;
const ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const DEDUP_TOKEN = /^twrd1\.[A-Za-z0-9_-]{43}$/;
const MAGIC = Buffer.from('TWT1');
const DESCRIPTOR_FIELDS = [
  'id',
  'kind',
  'byteLength',
  'chunkSize',
  'chunkCount',
  'encryptedMetadata',
];

/** @param {any} shared the server's state and helpers */
export function relayRoutes(shared) {
  const json = (status, body) => ({ status, body });
  const gone = () => errorReply(410, '文件已到期或已删除', 'transfer_expired');
  const missing = () => errorReply(404, '没有这个文件', 'transfer_not_found');

  // The vault's relay state, or the reply that refuses the request.
  function space({ request }) {
    const vaultId = request.headers['x-tarnwick-vault'];
    if (typeof vaultId !== 'string' || !/^twv1\.[A-Za-z0-9_-]{24}$/.test(vaultId)) {
      return { refusal: errorReply(400, '缺少保管库标识', 'missing_vault') };
    }
    const vault = shared.vault(vaultId);
    vault.transfers ??= new Map();
    vault.dedup ??= new Map();
    return { vault };
  }

  function parse(text) {
    try {
      return JSON.parse(text);
    } catch {
      return undefined;
    }
  }

  const plainLength = (file, index) => Math.min(CHUNK_SIZE, file.byteLength - index * CHUNK_SIZE);

  function itemOf(file) {
    const item = {};
    for (const field of DESCRIPTOR_FIELDS) item[field] = file[field];
    if (file.kind === 'recording') item.endedAt = file.endedAt;
    Object.assign(item, {
      status: file.status,
      createdAt: file.createdAt,
      completedAt: file.completedAt,
      expiresAt: file.expiresAt,
      keep: file.keep,
      uploadedChunks: [...file.chunks.keys()].sort((a, b) => a - b),
    });
    if (file.kind === 'recording') Object.assign(item, file.processing);
    return item;
  }

  function receiptOf(file) {
    return {
      id: file.id,
      status: file.status,
      processingStatus: file.processing.processingStatus,
      noteId: file.processing.noteId ?? null,
      noteDeleted: false,
    };
  }

  // Marks files whose time ran out.
  function current(file) {
    if (file?.status === 'ready' && !file.keep && file.expiresAt <= shared.now()) {
      file.status = 'expired';
      file.chunks.clear();
    }
    return file;
  }

  function validDescriptor(d) {
    return (
      d !== null &&
      typeof d === 'object' &&
      ID.test(d.id) &&
      (d.kind === 'transfer' || d.kind === 'recording') &&
      Number.isSafeInteger(d.byteLength) &&
      d.byteLength >= 1 &&
      d.byteLength <= MAX_BYTES &&
      d.chunkSize === CHUNK_SIZE &&
      d.chunkCount === Math.ceil(d.byteLength / CHUNK_SIZE) &&
      typeof d.encryptedMetadata === 'string' &&
      d.encryptedMetadata.startsWith('twtm1.') &&
      d.encryptedMetadata.length <= MAX_METADATA_CHARS &&
      (d.kind === 'transfer' || (Number.isSafeInteger(d.endedAt) && d.endedAt > 0)) &&
      (d.dedupToken === undefined || (d.kind === 'recording' && DEDUP_TOKEN.test(d.dedupToken)))
    );
  }

  function create(context) {
    const { refusal, vault } = space(context);
    if (refusal) return refusal;
    const descriptor = parse(context.text);
    if (!validDescriptor(descriptor)) return errorReply(400, '文件描述无效', 'invalid_transfer');
    const token = descriptor.dedupToken;
    const existing = current(vault.transfers.get(descriptor.id));
    if (existing !== undefined) {
      const same =
        DESCRIPTOR_FIELDS.every((field) => existing[field] === descriptor[field]) &&
        (existing.kind === 'transfer' || existing.endedAt === descriptor.endedAt);
      if (!same) return errorReply(409, '文件编号已被另一份文件使用', 'transfer_conflict');
      if (existing.status === 'expired' || existing.status === 'deleted') return gone();
      return json(200, withDedup({ item: itemOf(existing) }, token, null));
    }
    if (token !== undefined) {
      const canonical = current(vault.transfers.get(vault.dedup.get(token)));
      if (canonical !== undefined) {
        return json(200, withDedup({ item: null }, token, receiptOf(canonical)));
      }
    }
    const file = {
      ...Object.fromEntries(DESCRIPTOR_FIELDS.map((field) => [field, descriptor[field]])),
      endedAt: descriptor.endedAt,
      status: 'uploading',
      createdAt: shared.now(),
      completedAt: null,
      expiresAt: null,
      keep: false,
      chunks: new Map(),
      controls: new Map(),
      processing: {
        processingVersion: 2,
        processingStatus: 'pending',
        controlState: 'active',
        controlRevision: 0,
        phase: 'queued',
      },
    };
    vault.transfers.set(file.id, file);
    if (token !== undefined) vault.dedup.set(token, file.id);
    return json(200, withDedup({ item: itemOf(file) }, token, null));
  }

  function withDedup(body, token, receipt) {
    if (token === undefined) return body;
    return { ...body, dedupVersion: 1, duplicate: receipt !== null, receipt };
  }

  // The file a request names, or the reply that refuses it.
  function named(context) {
    const { refusal, vault } = space(context);
    if (refusal) return { refusal };
    if (!ID.test(context.params.id))
      return { refusal: errorReply(400, '文件编号无效', 'invalid_transfer_id') };
    const file = current(vault.transfers.get(context.params.id));
    if (file === undefined) return { refusal: missing() };
    if (file.status === 'expired' || file.status === 'deleted') return { refusal: gone() };
    return { file, vault };
  }

  function chunkIndex(file, text) {
    if (!/^(0|[1-9][0-9]*)$/.test(text)) return null;
    const index = Number(text);
    return index < file.chunkCount ? index : null;
  }

  function putChunk(context) {
    // A native client announces its length; a chunked body would hide a cut one.
    if (context.request.headers['transfer-encoding'] !== undefined)
      return errorReply(400, '分块必须声明长度', 'length_required');
    const { refusal, file } = named(context);
    if (refusal) return refusal;
    if (file.status !== 'uploading')
      return errorReply(409, '文件已完成上传', 'transfer_not_uploading');
    const index = chunkIndex(file, context.params.index);
    const { body } = context;
    if (
      index === null ||
      body.length !== plainLength(file, index) + ENVELOPE_OVERHEAD ||
      !body.subarray(0, 4).equals(MAGIC)
    ) {
      return errorReply(400, '文件分块无效', 'invalid_transfer_chunk');
    }
    file.chunks.set(index, Buffer.from(body));
    return json(200, { item: itemOf(file) });
  }

  function complete(context) {
    const { refusal, file } = named(context);
    if (refusal) return refusal;
    if (file.status === 'uploading' && file.chunks.size === file.chunkCount) {
      file.status = 'ready';
      file.completedAt = shared.now();
      file.expiresAt = file.completedAt + (shared.knobs.relayRetentionMs ?? DEFAULT_RETENTION_MS);
    }
    return json(200, { item: itemOf(file), serverTime: shared.now() });
  }

  function getItem(context) {
    const { refusal, file } = named(context);
    if (refusal) return refusal;
    return json(200, { item: itemOf(file), serverTime: shared.now() });
  }

  function getChunk(context) {
    const { refusal, file } = named(context);
    if (refusal) return refusal;
    const index = chunkIndex(file, context.params.index);
    const bytes = index === null ? undefined : file.chunks.get(index);
    if (bytes === undefined) return missing();
    return {
      status: 200,
      body: bytes,
      headers: {
        'Content-Type': 'application/octet-stream',
        'X-Tarnwick-SHA256': createHash('sha256').update(bytes).digest('hex'),
      },
    };
  }

  function list(context) {
    const { refusal, vault } = space(context);
    if (refusal) return refusal;
    const query = context.url.searchParams;
    const limit = Math.min(MAX_PAGE, Math.max(1, Number(query.get('limit')) || MAX_PAGE));
    const kind = query.get('kind');
    const files = [...vault.transfers.values()]
      .map(current)
      .filter((file) => file.status !== 'deleted' && (kind === null || file.kind === kind));
    const after = query.get('after');
    const start = after === null ? 0 : files.findIndex((file) => file.id === after) + 1;
    const page = files.slice(start, start + limit);
    const more = start + limit < files.length;
    const body = {
      items: page.map(itemOf),
      nextAfter: more ? page[page.length - 1].id : null,
      serverTime: shared.now(),
    };
    if (shared.knobs.relayPresence) body.processorPresence = shared.knobs.relayPresence;
    return json(200, body);
  }

  function budget(context) {
    const { refusal } = space(context);
    if (refusal) return refusal;
    return json(200, { budget: { enforced: shared.knobs.relayBudgetEnforced ?? true } });
  }

  function remove(context) {
    const { refusal, file } = named(context);
    if (refusal) return refusal;
    file.status = 'deleted';
    file.chunks.clear();
    return { status: 204 };
  }

  function keep(context) {
    const { refusal, file } = named(context);
    if (refusal) return refusal;
    const request = parse(context.text);
    if (typeof request?.keep !== 'boolean') return errorReply(400, '请求无效', 'invalid_request');
    file.keep = request.keep;
    return { status: 204 };
  }

  function control(context) {
    const { refusal, file } = named(context);
    if (refusal) return refusal;
    const { action } = context.params;
    const request = parse(context.text);
    if (
      file.kind !== 'recording' ||
      !['retry', 'cancel', 'delete'].includes(action) ||
      !ID.test(request?.requestId) ||
      !Number.isSafeInteger(request.controlRevision)
    ) {
      return errorReply(400, '请求无效', 'invalid_request');
    }
    const earlier = file.controls.get(request.requestId);
    if (earlier !== undefined) return earlier;
    if (request.controlRevision !== file.processing.controlRevision) {
      return errorReply(409, '任务已变化', 'control_revision_mismatch');
    }
    const processing = file.processing;
    processing.controlRevision += 1;
    if (action === 'retry')
      Object.assign(processing, {
        processingStatus: 'pending',
        controlState: 'active',
        phase: 'queued',
      });
    if (action === 'cancel')
      Object.assign(processing, { controlState: 'cancelled', phase: 'cancelled' });
    if (action === 'delete') {
      processing.controlState = 'deleted';
      file.status = 'deleted';
      file.chunks.clear();
    }
    const reply = json(200, { item: itemOf(file), serverTime: shared.now() });
    file.controls.set(request.requestId, reply);
    return reply;
  }

  // For tests: files put in place without a client, and what a file holds.
  shared.relay = {
    file(vaultId, id) {
      return shared.vault(vaultId).transfers?.get(id);
    },
    /** {status, chunks: {index: {sha256, byteLength}}} */
    summary(file) {
      const chunks = {};
      for (const [index, bytes] of file.chunks)
        chunks[index] = {
          sha256: createHash('sha256').update(bytes).digest('hex'),
          byteLength: bytes.length,
        };
      return { status: file.status, chunks };
    },
    /** A ready file of the given descriptor and chunk envelopes. */
    seed(vaultId, descriptor, chunks) {
      const vault = shared.vault(vaultId);
      vault.transfers ??= new Map();
      vault.dedup ??= new Map();
      const now = shared.now();
      const file = {
        ...Object.fromEntries(DESCRIPTOR_FIELDS.map((field) => [field, descriptor[field]])),
        endedAt: descriptor.endedAt,
        status: 'ready',
        createdAt: now,
        completedAt: now,
        expiresAt: now + DEFAULT_RETENTION_MS,
        keep: false,
        chunks: new Map(chunks.map((bytes, index) => [index, Buffer.from(bytes)])),
        controls: new Map(),
        processing: {
          processingVersion: 2,
          processingStatus: 'pending',
          controlState: 'active',
          controlRevision: 0,
          phase: 'queued',
        },
      };
      vault.transfers.set(file.id, file);
      return file;
    },
  };

  // Fixed paths before the patterns they would also match.
  return [
    { method: 'POST', path: '/api/transfers/recording-dedup/lookup', handle: lookup },
    { method: 'GET', path: '/api/transfers/budget', handle: budget },
    { method: 'GET', path: '/api/transfers', handle: list },
    { method: 'POST', path: '/api/transfers', handle: create },
    { method: 'GET', path: '/api/transfers/:id', handle: getItem },
    { method: 'DELETE', path: '/api/transfers/:id', handle: remove },
    { method: 'PUT', path: '/api/transfers/:id/chunks/:index', handle: putChunk },
    { method: 'GET', path: '/api/transfers/:id/chunks/:index', handle: getChunk },
    { method: 'POST', path: '/api/transfers/:id/complete', handle: complete },
    { method: 'POST', path: '/api/transfers/:id/keep', handle: keep },
    { method: 'POST', path: '/api/transfers/:id/processing/:action', handle: control },
  ];

  function lookup(context) {
    const { refusal, vault } = space(context);
    if (refusal) return refusal;
    const request = parse(context.text);
    if (!DEDUP_TOKEN.test(request?.dedupToken)) {
      return errorReply(400, '去重信息无效', 'invalid_recording_dedup_token');
    }
    const file = current(vault.transfers.get(vault.dedup.get(request.dedupToken)));
    return json(200, { dedupVersion: 1, receipt: file === undefined ? null : receiptOf(file) });
  }
}
