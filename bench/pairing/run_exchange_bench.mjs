// node bench/pairing/run_exchange_bench.mjs [rounds]
// Makes a test certificate, starts the loopback server in TLS mode and runs the exchange bench in
// a child process that trusts the certificate.
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

import { makeTestCertificate } from '../../tests/server/test_certificate.mjs';
import { startTestServer } from '../../tests/server/test_server.mjs';

const TOKEN = 'bench-owner-token-0123456789abcdefghij';
const rounds = Number(process.argv[2] ?? 200);

if (process.env.TARNWICK_BENCH_SERVER === undefined) {
  const certificate = await makeTestCertificate();
  const server = await startTestServer({
    tokens: [TOKEN],
    tls: { key: certificate.key, cert: certificate.cert },
  });
  const child = spawn(process.execPath, [fileURLToPath(import.meta.url), String(rounds)], {
    env: {
      ...process.env,
      NODE_EXTRA_CA_CERTS: certificate.certPath,
      TARNWICK_BENCH_SERVER: server.url,
    },
    stdio: 'inherit',
  });
  const code = await new Promise((resolve) => child.on('close', resolve));
  await server.close();
  process.exit(code ?? 1);
} else {
  const { runExchangeBench } = await import('./exchange_bench.mjs');
  const result = await runExchangeBench({
    serverUrl: process.env.TARNWICK_BENCH_SERVER,
    token: TOKEN,
    rounds,
  });
  console.log(
    `${result.rounds} pairing exchanges over TLS loopback: modules ${result.moduleMs.toFixed(0)} ms, ` +
      `bare requests and crypto ${result.bareMs.toFixed(0)} ms, ratio ${result.ratio.toFixed(2)} (goal <= 1.50): ` +
      (result.ratio <= 1.5 ? 'goal met' : 'goal missed'),
  );
}
