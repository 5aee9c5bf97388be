// A proxy that forwards nothing: it logs each CONNECT target and each absolute-URI request,
// then answers 502, so a test sees which requests a client sent through its proxy.

import http from 'node:http';

/** @returns {Promise<{url: string, log: string[], close: () => Promise<void>}>} */
export async function startProxyStub() {
  const log = [];
  const server = http.createServer((request, response) => {
    log.push(`${request.method} ${request.url}`);
    response.writeHead(502, { Connection: 'close' }).end();
  });
  server.on('connect', (request, socket) => {
    log.push(`CONNECT ${request.url}`);
    socket.on('error', () => {});
    socket.end('HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n');
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    log,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
