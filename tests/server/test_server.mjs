// The loopback test server: the client's peer in every sync, image, purge, pairing (and later
// relay) test. Node `http` (or `https` with a given certificate: pairing refuses plain http even on
// loopback), bound to 127.0.0.1 on an ephemeral port, state in memory.
//
// Every request goes through one pipeline: read the body, log it, answer a CORS preflight, find
// the route, check the bearer token, apply a queued fault or run the handler, then apply the
// delivery knobs (delay, hold, malformed body, dropped connection) and answer. Every answer
// carries Access-Control-Allow-Origin, errors included, so a page sees the status and not a
// network error.
//
// Routes are plain records {method, path (a pattern with ":name" parts), auth, handle}; the
// endpoint families live in their own modules and later ones are added with `addRoute`.

import http from 'node:http';
import https from 'node:https';
import { attachmentRoutes } from './attachment_routes.mjs';
import { purgeRoutes } from './purge_routes.mjs';
import { pairingRoutes } from './pairing_routes.mjs';
import { relayRoutes } from './relay_routes.mjs';
import { errorReply } from './replies.mjs';
import { syncRoutes } from './sync_routes.mjs';

const ALLOWED_HEADERS = 'Authorization, Content-Type, X-Tarnwick-Vault';
const ALLOWED_METHODS = 'GET, POST, PUT, DELETE, OPTIONS';
// Answer headers a page may read: the server's wait and a relay chunk's digest.
const EXPOSED_HEADERS = 'Retry-After, X-Tarnwick-SHA256';
const MAX_BODY_BYTES = 16 * 1024 * 1024;

/**
 * A reply of a handler or a fault.
 * @typedef {object} Reply
 * @property {number} status
 * @property {object | string | Buffer} [body] an object is sent as JSON
 * @property {Record<string, string>} [headers]
 */

/**
 * A one-shot fault for the next request that matches `path` (a route pattern or exact path) and
 * `method`. Without `status`, the handler runs (its changes are applied) and the fault only
 * spoils the delivery.
 * @typedef {object} Fault
 * @property {string} [path]
 * @property {string} [method]
 * @property {string} [token] only a request that carries this bearer token
 * @property {number} [status] answer this status instead of running the handler
 * @property {object | string} [body] with `status`: the body to send (a string is sent as is)
 * @property {number} [delayMs] wait before answering
 * @property {{arrived: () => void, released: Promise<void>}} [hold] answer only once released
 * @property {boolean} [malformed] answer 200 with a body that is not JSON
 * @property {boolean} [drop] send the head and part of the body, then cut the connection
 * @property {(reply: Reply) => Reply} [rewrite] change the handler's reply before it is sent
 * @property {number} [declaredLength] send this Content-Length with what the reply holds, and
 *   leave the answer unfinished (a client that trusts the header waits for the rest)
 * @property {string} [contentLength] send this Content-Length text as it is (e.g. "024")
 * @property {number} [times] how many matching requests it acts on (default 1; Infinity: always)
 * @property {string} [name] the stall point's name, for `reached` and /__test/wait
 * @property {number} [stallAfterBytes] stop reading the request once this many body bytes
 *   arrived and never answer (the client's abort or a kill ends it)
 * @property {number} [resetAfterBytes] cut the connection once this many body bytes arrived
 * @property {number} [stallBodyAfter] send the head and this many body bytes, then nothing more
 * @property {boolean} [chunked] send the answer without Content-Length (chunked encoding)
 */

/**
 * The knobs that hold until changed.
 * @typedef {object} Knobs
 * @property {number} pageSize changes per sync reply
 * @property {boolean} omitEchoes leave this request's own accepted changes out of its reply
 * @property {boolean} strictUnknownBase refuse an operation on an unknown note whose base is not 0
 * @property {number} delayMs wait before every answer
 * @property {object | null} capabilities the capabilities reply, replacing the default
 * @property {boolean} missingAttachmentJson a missing image answers 404 with {error, code}
 * @property {number} pairingClockOffsetMs the pairing server's clock runs this far ahead of `now`
 * @property {object | null} pairingCapabilities fields that replace those of the pairing
 *   capabilities reply
 */

function compilePattern(pattern) {
  const names = [];
  const source = pattern
    .split('/')
    .map((part) => {
      if (!part.startsWith(':')) return part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
      names.push(part.slice(1));
      return '([^/]+)';
    })
    .join('/');
  const regex = new RegExp('^' + source + '$');
  return (path) => {
    const match = regex.exec(path);
    if (match === null) return null;
    return Object.fromEntries(
      names.map((name, index) => [name, decodeURIComponent(match[index + 1])]),
    );
  };
}

/**
 * Starts a server.
 * @param {object} [options]
 * @param {string[]} [options.tokens] accepted bearer tokens; none: no token is required
 * @param {number} [options.port] 0 (default) for an ephemeral port
 * @param {Partial<Knobs>} [options.knobs]
 * @param {() => number} [options.now] the server's clock (purge times)
 * @param {boolean} [options.keepAlive] keep the process alive while listening (the CLI)
 * @param {{key: Buffer | string, cert: Buffer | string}} [options.tls] serve https with this
 *   certificate
 */
export async function startTestServer({
  tokens = [],
  port = 0,
  knobs = {},
  now = Date.now,
  keepAlive = false,
  tls,
} = {}) {
  /** @type {Knobs} */
  const settings = {
    pageSize: 1000,
    omitEchoes: false,
    strictUnknownBase: false,
    delayMs: 0,
    capabilities: null,
    missingAttachmentJson: false,
    pairingClockOffsetMs: 0,
    pairingCapabilities: null,
    ...knobs,
  };
  /** @type {Array<{method: string, path: string, headers: Record<string, string | string[]>, body: Buffer,
   *   text: string, status?: number}>} */
  const log = [];
  /** @type {Fault[]} */
  const faults = [];
  const routes = [];
  // token ("" without one) -> the vault id it first used
  const vaultOfToken = new Map();
  const vaults = new Map();
  const sockets = new Set();

  const shared = {
    knobs: settings,
    now,
    /** The state of one vault, made on first use. */
    vault(vaultId) {
      let vault = vaults.get(vaultId);
      if (vault === undefined) {
        vault = { notes: new Map(), applied: new Map(), seq: 0, attachments: new Map() };
        vaults.set(vaultId, vault);
      }
      return vault;
    },
    /**
     * Binds the request's token to the vault on first use; null, or the 409 reply when the
     * token belongs to another vault.
     */
    bindVault(token, vaultId) {
      const bound = vaultOfToken.get(token);
      if (bound === undefined) {
        vaultOfToken.set(token, vaultId);
        return null;
      }
      if (bound === vaultId) return null;
      return errorReply(409, '同步服务记录的加密密钥与本机不一致', 'vault_key_mismatch');
    },
  };

  // Steering for a test in another process (a native suite): never under /api/.
  function controlRoutes() {
    const parse = (text) => (text === '' ? {} : JSON.parse(text));
    return [
      {
        method: 'GET',
        path: '/__test/log',
        auth: false,
        handle: () => ({
          status: 200,
          body: log
            .filter((entry) => !entry.path.startsWith('/__test/'))
            .map(({ body, text, ...rest }) => rest),
        }),
      },
      {
        method: 'POST',
        path: '/__test/fault',
        auth: false,
        handle: ({ text }) => {
          const fault = parse(text);
          if (fault.times === 'always') fault.times = Infinity;
          faults.push(fault);
          return { status: 204 };
        },
      },
      {
        method: 'POST',
        path: '/__test/wait',
        auth: false,
        handle: async ({ text }) => {
          await whenReached(parse(text).name);
          return { status: 204 };
        },
      },
      {
        method: 'GET',
        path: '/__test/concurrency',
        auth: false,
        handle: () => ({ status: 200, body: Object.fromEntries(concurrency) }),
      },
      {
        method: 'GET',
        path: '/__test/relay/:vault/:id',
        auth: false,
        handle: ({ params }) => {
          const file = shared.relay.file(params.vault, params.id);
          if (file === undefined) return { status: 404 };
          return { status: 200, body: shared.relay.summary(file) };
        },
      },
    ];
  }

  function addRoute(route) {
    routes.push({ auth: true, ...route, match: compilePattern(route.path) });
  }
  for (const route of [
    ...controlRoutes(),
    ...syncRoutes(shared),
    ...attachmentRoutes(shared),
    ...purgeRoutes(shared),
    ...pairingRoutes(shared),
    ...relayRoutes(shared),
  ])
    addRoute(route);

  /** Answers the bearer token of a request, or null when it is refused. */
  function acceptedToken(request) {
    const header = request.headers.authorization;
    if (tokens.length === 0) {
      // Open server: no header, or "Bearer" alone (fetch trims "Bearer " + an empty token).
      if (header === undefined || header === 'Bearer') return '';
      return header.startsWith('Bearer ') ? header.slice(7) : null;
    }
    if (typeof header !== 'string' || !header.startsWith('Bearer ')) return null;
    const given = header.slice(7);
    return tokens.includes(given) ? given : null;
  }

  function takeFault(method, path, route, token) {
    const index = faults.findIndex(
      (fault) =>
        (fault.method === undefined || fault.method === method) &&
        (fault.path === undefined || fault.path === path || fault.path === route?.path) &&
        (fault.token === undefined || fault.token === token),
    );
    if (index < 0) return null;
    const fault = faults[index];
    fault.times = (fault.times ?? 1) - 1;
    if (fault.times <= 0) faults.splice(index, 1);
    return fault;
  }

  // Named stall points reached so far, and who waits for one.
  const reached = new Set();
  const reachWaiters = new Map();
  function reach(name) {
    if (name === undefined) return;
    reached.add(name);
    for (const resolve of reachWaiters.get(name) ?? []) resolve();
    reachWaiters.delete(name);
  }
  function whenReached(name) {
    if (reached.has(name)) return Promise.resolve();
    return new Promise((resolve) => {
      if (!reachWaiters.has(name)) reachWaiters.set(name, []);
      reachWaiters.get(name).push(resolve);
    });
  }

  /**
   * Reads a request body as it streams, so a fault can act after so many bytes: answers the
   * body, or null when the fault stalled or cut the request. A stalled request is read on and
   * dropped, so the relay still hears the client give up; it is never answered.
   */
  function readBody(request, entry, fault) {
    const limit = fault?.stallAfterBytes ?? fault?.resetAfterBytes;
    return new Promise((resolve) => {
      const chunks = [];
      let size = 0;
      let settled = false;
      const settle = (value) => {
        if (settled) return;
        settled = true;
        resolve(value);
      };
      request.on('data', (chunk) => {
        size += chunk.length;
        entry.bytesReceived = size;
        if (settled) return;
        if (size > MAX_BODY_BYTES) {
          request.destroy();
          settle(null);
          return;
        }
        chunks.push(chunk);
        if (limit !== undefined && size >= limit) {
          if (fault.resetAfterBytes !== undefined) {
            request.socket.destroy();
          } else {
            entry.stalled = true;
            reach(fault.name);
          }
          settle(null);
        }
      });
      request.on('end', () => settle(Buffer.concat(chunks)));
      request.on('error', () => settle(null));
      request.on('close', () => settle(null));
    });
  }

  // Requests in flight per route pattern, and the most at once.
  const concurrency = new Map();
  function track(pattern, response) {
    const counts = concurrency.get(pattern) ?? { current: 0, peak: 0 };
    concurrency.set(pattern, counts);
    counts.current += 1;
    counts.peak = Math.max(counts.peak, counts.current);
    response.once('close', () => (counts.current -= 1));
  }

  function send(
    response,
    origin,
    reply,
    {
      malformed = false,
      drop = false,
      declaredLength,
      contentLength,
      chunked = false,
      stallBodyAfter,
      name,
    } = {},
  ) {
    if (response.destroyed || response.writableEnded) return;
    let body = reply.body ?? '';
    const headers = {
      'Access-Control-Allow-Origin': origin,
      'Access-Control-Expose-Headers': EXPOSED_HEADERS,
      ...reply.headers,
    };
    if (malformed) {
      body = '{"acceptedOpIds": [';
      headers['Content-Type'] = 'application/json';
    } else if (!Buffer.isBuffer(body) && typeof body === 'object') {
      body = JSON.stringify(body);
      headers['Content-Type'] ??= 'application/json';
    }
    const bytes = Buffer.isBuffer(body) ? body : Buffer.from(String(body));
    if (!chunked)
      headers['Content-Length'] = contentLength ?? String(declaredLength ?? bytes.length);
    response.writeHead(reply.status, headers);
    if (stallBodyAfter !== undefined) {
      response.write(bytes.subarray(0, stallBodyAfter), () => reach(name));
      return;
    }
    if (declaredLength !== undefined) {
      response.write(bytes.subarray(0, Math.min(bytes.length, declaredLength)));
      return;
    }
    if (drop) {
      response.write(bytes.subarray(0, Math.floor(bytes.length / 2)));
      // Let the head and the first half reach the client before the cut.
      setTimeout(() => response.socket?.destroy(), 20);
      return;
    }
    response.end(bytes);
  }

  async function handle(request, response) {
    const url = new URL(request.url, 'http://127.0.0.1');
    const path = url.pathname;
    const entry = {
      method: request.method,
      path,
      query: url.search,
      headers: { ...request.headers },
      httpVersion: request.httpVersion,
      startedAt: Date.now(),
      bytesReceived: 0,
      aborted: false,
      body: Buffer.alloc(0),
      text: '',
    };
    log.push(entry);
    // A paused request hears of its connection's end only through the socket.
    const ended = () => {
      if (entry.endedAt !== undefined) return;
      entry.endedAt = Date.now();
      if (!response.writableFinished) entry.aborted = true;
      request.socket?.off('close', ended);
    };
    response.once('close', ended);
    request.socket?.once('close', ended);
    const origin = typeof request.headers.origin === 'string' ? request.headers.origin : '*';
    const answer = (reply, delivery) => {
      entry.status = reply.status;
      send(response, origin, reply, delivery);
    };

    if (request.method === 'OPTIONS') {
      await readBody(request, entry, null);
      answer({
        status: 204,
        headers: {
          'Access-Control-Allow-Methods': ALLOWED_METHODS,
          'Access-Control-Allow-Headers': ALLOWED_HEADERS,
          'Access-Control-Max-Age': '600',
        },
      });
      return;
    }
    let route = null;
    let params = null;
    for (const candidate of routes) {
      if (candidate.method !== request.method) continue;
      params = candidate.match(path);
      if (params !== null) {
        route = candidate;
        break;
      }
    }
    const token = route === null ? '' : route.auth ? acceptedToken(request) : '';
    const fault =
      route === null || token === null ? null : takeFault(request.method, path, route, token);
    if (route !== null) track(route.path, response);
    const body = await readBody(request, entry, fault);
    if (body === null) return;
    entry.body = body;
    entry.text = body.toString('utf8');
    if (route === null) {
      answer(errorReply(404, '没有这个接口', 'not_found'));
      return;
    }
    if (token === null) {
      answer(errorReply(401, '同步令牌无效', 'unauthorized'));
      return;
    }
    if (fault?.status !== undefined) {
      answer(
        { status: fault.status, body: fault.body ?? '', headers: fault.headers },
        { contentLength: fault.contentLength, chunked: fault.chunked },
      );
      return;
    }
    /** @type {Reply} */
    let reply;
    try {
      reply = await route.handle({
        request,
        path,
        params,
        body,
        text: entry.text,
        token,
        url,
        entry,
      });
    } catch (error) {
      reply = errorReply(500, String(error?.message ?? error), 'server_error');
    }
    if (fault?.rewrite) reply = fault.rewrite(reply);
    const delayMs = (fault?.delayMs ?? 0) + settings.delayMs;
    if (delayMs > 0) await new Promise((resolve) => setTimeout(resolve, delayMs));
    if (fault?.hold) {
      fault.hold.arrived();
      reach(fault.name);
      await fault.hold.released;
    }
    answer(reply, {
      malformed: fault?.malformed === true,
      drop: fault?.drop === true,
      declaredLength: fault?.declaredLength,
      contentLength: fault?.contentLength,
      chunked: fault?.chunked === true,
      stallBodyAfter: fault?.stallBodyAfter,
      name: fault?.name,
    });
  }

  const listener = (request, response) => {
    handle(request, response).catch((error) => {
      if (!response.headersSent)
        send(response, '*', errorReply(500, String(error), 'server_error'));
    });
  };
  const server = tls ? https.createServer(tls, listener) : http.createServer(listener);
  // Idle connections are left for the client to close: a server that closes one first can race a
  // request the client is just sending on it, which fails as a network error on a loaded machine.
  server.keepAliveTimeout = 120_000;
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  if (!keepAlive) server.unref();
  const address = /** @type {import('node:net').AddressInfo} */ (server.address());

  return {
    url: `${tls ? 'https' : 'http'}://127.0.0.1:${address.port}`,
    port: address.port,
    knobs: settings,
    /** Every request in arrival order: {method, path, headers, body (Buffer), text, status}. */
    log,
    /** The logged requests to one path (and method). */
    requestsTo(path, method) {
      return log.filter(
        (entry) => entry.path === path && (method === undefined || entry.method === method),
      );
    },
    /** The state of a vault: {notes, applied, seq, attachments}. */
    vault: shared.vault,
    /** Queues a one-shot fault. */
    fault(/** @type {Fault} */ fault) {
      faults.push(fault);
    },
    /** Drops every queued fault: a server made unreachable answers again. */
    clearFaults() {
      faults.length = 0;
    },
    /**
     * Holds the next matching answer (its changes applied) until released.
     * @param {{path?: string, method?: string, token?: string}} [where]
     */
    hold(where = {}) {
      let arrived;
      let release;
      const arrival = new Promise((resolve) => (arrived = resolve));
      const released = new Promise((resolve) => (release = resolve));
      faults.push({ ...where, hold: { arrived, released } });
      return { arrival, release };
    },
    addRoute,
    /** Resolves once the fault of that name stalled or held its request. */
    reached: whenReached,
    /** Requests in flight per route pattern and the peak: {current, peak}. */
    concurrency: (pattern) => concurrency.get(pattern) ?? { current: 0, peak: 0 },
    /** The relay's files: seed, file, summary (chunk hashes), expire. */
    relay: shared.relay,
    /** Stops listening and cuts every open connection, held ones included. */
    close() {
      for (const socket of sockets) socket.destroy();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
