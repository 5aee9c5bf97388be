#!/usr/bin/env node
// Starts the loopback test server by hand:
//   node tests/server/cli.mjs [--port N] [--token T]... [--page-size N] [--omit-echoes]
// Prints the address, then one line per request (method, path, status; never headers or
// bodies, which carry tokens), until interrupted.

import { parseArgs } from 'node:util';
import { startTestServer } from './test_server.mjs';

const { values } = parseArgs({
  options: {
    port: { type: 'string', default: '0' },
    token: { type: 'string', multiple: true, default: [] },
    'page-size': { type: 'string' },
    'omit-echoes': { type: 'boolean', default: false },
  },
});

const knobs = { omitEchoes: values['omit-echoes'] };
if (values['page-size'] !== undefined) knobs.pageSize = Number(values['page-size']);
const server = await startTestServer({
  port: Number(values.port),
  tokens: values.token,
  knobs,
  keepAlive: true,
});
console.log(`test server listening on ${server.url}`);

let shown = 0;
const report = setInterval(() => {
  for (; shown < server.log.length; shown += 1) {
    const entry = server.log[shown];
    console.log(`${entry.method} ${entry.path} ${entry.status ?? '-'}`);
  }
}, 200);

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, async () => {
    clearInterval(report);
    await server.close();
    process.exit(0);
  });
}
