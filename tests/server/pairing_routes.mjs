// The pairing endpoints under /api/pairing/, as the client expects its peer.
//
// Sessions id -> {offer, joinAuthHash, ownerToken, status, expiresAt, join?, receiverToken?,
// envelope?}. The owner proves itself with its sync token (the bearer it created the session
// with); the receiver with joinAuth when it joins (checked against the registered hash in constant
// time) and with its receiverToken afterwards. The server never sees the code: it cannot make a
// joinAuth, read the envelope or change a record unnoticed.
//
// waiting --join--> joined --approve--> approved --ack--> consumed; cancel by either side ends any
// state but consumed. Past expiresAt (server time) every session call answers 410. Create, approve
// and ack are idempotent for the same request, so a client may resend after a lost answer.

import { createHash, timingSafeEqual } from 'node:crypto';

const DEFAULT_CAPABILITIES = Object.freeze({ protocolVersion: 1, pairing: true, ttlMs: 600_000 });
const ID_TEXT = /^[A-Za-z0-9_-]{43}$/;

const reply = (status, body) => ({ status, body });
const error = (status, code) => reply(status, { code });

function sameText(a, b) {
  const left = Buffer.from(String(a));
  const right = Buffer.from(String(b));
  return left.length === right.length && timingSafeEqual(left, right);
}

function bearer(request) {
  const header = request.headers.authorization;
  return typeof header === 'string' && header.startsWith('Bearer ') ? header.slice(7) : null;
}

/** @param {any} shared the server's state and helpers */
export function pairingRoutes(shared) {
  const sessions = new Map();
  const serverNow = () => shared.now() + (shared.knobs.pairingClockOffsetMs ?? 0);

  const answer = (id, session, extra = {}) =>
    reply(200, {
      protocolVersion: 1,
      id,
      status: session.status,
      expiresAt: session.expiresAt,
      ...extra,
    });

  function parse(text) {
    try {
      const value = JSON.parse(text);
      return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : null;
    } catch {
      return null;
    }
  }

  /** The live session of a request, or the error reply. */
  function live(params) {
    const session = sessions.get(params.id);
    if (session === undefined) return { failed: error(404, 'pairing_not_found') };
    if (serverNow() >= session.expiresAt) return { failed: error(410, 'pairing_expired') };
    return { session };
  }

  const isOwner = (request, session) => {
    const token = bearer(request);
    return token !== null && sameText(token, session.ownerToken);
  };
  const isReceiver = (body, session) =>
    session.receiverToken !== undefined &&
    typeof body?.receiverToken === 'string' &&
    sameText(body.receiverToken, session.receiverToken);

  function create({ text, token }) {
    const body = parse(text);
    const offer = body?.offer;
    if (
      !ID_TEXT.test(body?.id ?? '') ||
      !ID_TEXT.test(body?.joinAuthHash ?? '') ||
      offer === null ||
      typeof offer !== 'object' ||
      offer.id !== body.id ||
      !Number.isSafeInteger(offer.expiresAt) ||
      offer.expiresAt - offer.createdAt !== DEFAULT_CAPABILITIES.ttlMs
    ) {
      return error(400, 'pairing_invalid');
    }
    if (offer.expiresAt <= serverNow()) return error(410, 'pairing_expired');
    const existing = sessions.get(body.id);
    if (existing !== undefined) {
      const same =
        JSON.stringify(existing.offer) === JSON.stringify(offer) &&
        existing.joinAuthHash === body.joinAuthHash &&
        existing.ownerToken === token;
      return same
        ? answer(body.id, existing, { offer: existing.offer })
        : error(409, 'pairing_conflict');
    }
    const session = {
      offer,
      joinAuthHash: body.joinAuthHash,
      ownerToken: token,
      status: 'waiting',
      expiresAt: offer.expiresAt,
    };
    sessions.set(body.id, session);
    return answer(body.id, session, { offer });
  }

  function status({ request, params }) {
    const { session, failed } = live(params);
    if (failed) return failed;
    const owner = request.headers.authorization !== undefined;
    if (owner && !isOwner(request, session)) return error(401, 'pairing_unauthorized');
    if (session.status === 'consumed' || session.status === 'cancelled')
      return answer(params.id, session);
    const extra = { offer: session.offer };
    if (owner && (session.status === 'joined' || session.status === 'approved'))
      extra.join = session.join;
    return answer(params.id, session, extra);
  }

  function join({ params, text }) {
    const { session, failed } = live(params);
    if (failed) return failed;
    const body = parse(text);
    if (
      body?.join === null ||
      typeof body?.join !== 'object' ||
      body.join.id !== params.id ||
      !ID_TEXT.test(body.receiverToken ?? '') ||
      !ID_TEXT.test(body.joinAuth ?? '')
    ) {
      return error(400, 'pairing_invalid');
    }
    const hash = createHash('sha256').update(Buffer.from(body.joinAuth, 'base64url')).digest();
    const expected = Buffer.from(session.joinAuthHash, 'base64url');
    if (hash.length !== expected.length || !timingSafeEqual(hash, expected)) {
      return error(403, 'pairing_unauthorized');
    }
    if (session.status !== 'waiting') return error(409, 'pairing_conflict');
    session.join = body.join;
    session.receiverToken = body.receiverToken;
    session.status = 'joined';
    return answer(params.id, session);
  }

  function approve({ request, params, text }) {
    const { session, failed } = live(params);
    if (failed) return failed;
    if (!isOwner(request, session)) return error(403, 'pairing_unauthorized');
    const body = parse(text);
    if (
      typeof body?.joinMac !== 'string' ||
      body.envelope === null ||
      typeof body.envelope !== 'object'
    ) {
      return error(400, 'pairing_invalid');
    }
    if (session.join === undefined || !sameText(body.joinMac, session.join.mac)) {
      return error(409, 'pairing_conflict');
    }
    if (
      session.status === 'approved' &&
      JSON.stringify(session.envelope) === JSON.stringify(body.envelope)
    ) {
      return answer(params.id, session);
    }
    if (session.status !== 'joined') return error(409, 'pairing_conflict');
    session.envelope = body.envelope;
    session.status = 'approved';
    return answer(params.id, session);
  }

  function receive({ params, text }) {
    const { session, failed } = live(params);
    if (failed) return failed;
    if (!isReceiver(parse(text), session)) return error(403, 'pairing_unauthorized');
    return answer(
      params.id,
      session,
      session.status === 'approved' ? { envelope: session.envelope } : {},
    );
  }

  function ack({ params, text }) {
    const { session, failed } = live(params);
    if (failed) return failed;
    if (!isReceiver(parse(text), session)) return error(403, 'pairing_unauthorized');
    if (session.status !== 'approved' && session.status !== 'consumed')
      return error(409, 'pairing_conflict');
    session.status = 'consumed';
    delete session.envelope;
    return answer(params.id, session);
  }

  function cancel({ request, params, text }) {
    const { session, failed } = live(params);
    if (failed) return failed;
    if (!isOwner(request, session) && !isReceiver(parse(text), session)) {
      return error(403, 'pairing_unauthorized');
    }
    if (session.status !== 'consumed') {
      session.status = 'cancelled';
      delete session.envelope;
    }
    return answer(params.id, session);
  }

  const base = '/api/pairing/';
  return [
    {
      method: 'GET',
      path: base + 'capabilities',
      auth: false,
      handle: () =>
        reply(200, {
          ...DEFAULT_CAPABILITIES,
          serverTime: serverNow(),
          ...shared.knobs.pairingCapabilities,
        }),
    },
    { method: 'POST', path: base + 'sessions', handle: create },
    { method: 'GET', path: base + 'sessions/:id', auth: false, handle: status },
    { method: 'POST', path: base + 'sessions/:id/join', auth: false, handle: join },
    { method: 'POST', path: base + 'sessions/:id/approve', handle: approve },
    { method: 'POST', path: base + 'sessions/:id/receive', auth: false, handle: receive },
    { method: 'POST', path: base + 'sessions/:id/ack', auth: false, handle: ack },
    { method: 'POST', path: base + 'sessions/:id/cancel', auth: false, handle: cancel },
  ];
}
