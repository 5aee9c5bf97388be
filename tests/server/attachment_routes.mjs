// PUT and GET /api/attachments/:id: one sealed image envelope per (vault, image id). The server
// never sees an image in clear; it checks only the envelope's size and magic.

import { errorReply } from './replies.mjs';

const IMAGE_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const MIN_ENVELOPE_BYTES = 37;
const MAX_ENVELOPE_BYTES = 8_396_800;
const MAGIC = Buffer.from('TWA1');

/** @param {any} shared the server's state and helpers */
export function attachmentRoutes(shared) {
  // The vault of an image request, or the reply that refuses it.
  function scope({ request, params, token }) {
    if (!IMAGE_ID.test(params.id))
      return { refusal: errorReply(400, '图片编号无效', 'invalid_attachment_id') };
    const vaultId = request.headers['x-tarnwick-vault'];
    if (typeof vaultId !== 'string' || vaultId === '') {
      return { refusal: errorReply(400, '缺少保管库标识', 'missing_vault') };
    }
    const mismatch = shared.bindVault(token, vaultId);
    if (mismatch !== null) return { refusal: mismatch };
    return { attachments: shared.vault(vaultId).attachments };
  }

  function put(context) {
    const { refusal, attachments } = scope(context);
    if (refusal) return refusal;
    const { body } = context;
    if (body.length > MAX_ENVELOPE_BYTES)
      return errorReply(413, '图片超出大小限制', 'image_too_large');
    if (body.length < MIN_ENVELOPE_BYTES || !body.subarray(0, 4).equals(MAGIC)) {
      return errorReply(400, '图片密文格式损坏', 'invalid_attachment_envelope');
    }
    attachments.set(context.params.id, Buffer.from(body));
    return { status: 204 };
  }

  function get(context) {
    const { refusal, attachments } = scope(context);
    if (refusal) return refusal;
    const stored = attachments.get(context.params.id);
    if (stored === undefined) {
      // Without a message the client shows its own text for a missing image.
      return shared.knobs.missingAttachmentJson
        ? errorReply(404, '云端没有这张图片', 'attachment_not_found')
        : { status: 404 };
    }
    return { status: 200, body: stored, headers: { 'Content-Type': 'application/octet-stream' } };
  }

  return [
    { method: 'PUT', path: '/api/attachments/:id', handle: put },
    { method: 'GET', path: '/api/attachments/:id', handle: get },
  ];
}
