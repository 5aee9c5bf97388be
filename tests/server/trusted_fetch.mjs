// A fetch for Node-side test peers of the TLS server: it trusts the given certificate only, where
// the platform fetch would need NODE_EXTRA_CA_CERTS at process start.

import https from 'node:https';
import { Readable } from 'node:stream';

/**
 * @param {Buffer | string} ca
 * @returns {typeof fetch}
 */
export function trustedFetch(ca) {
  const agent = new https.Agent({ ca, keepAlive: true });
  return (url, init = {}) =>
    new Promise((resolve, reject) => {
      const request = https.request(
        url,
        { method: init.method ?? 'GET', headers: init.headers, agent, signal: init.signal },
        (response) => {
          const headers = new Headers();
          for (const [name, value] of Object.entries(response.headers)) {
            if (value !== undefined)
              headers.set(name, Array.isArray(value) ? value.join(', ') : value);
          }
          const status = response.statusCode ?? 0;
          const body = status === 204 || status === 304 ? null : Readable.toWeb(response);
          resolve(new Response(body, { status, headers }));
        },
      );
      request.on('error', reject);
      request.end(init.body);
    });
}
