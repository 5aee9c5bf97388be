// Where the native queues' requests go: a loopback relay is reached directly even with a proxy
// in the environment, any other host only through that proxy; a certificate nobody vouches for
// is refused; and "localhost" is loopback without asking the hosts file.

import assert from 'node:assert/strict';
import { execFile, spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { promisify } from 'node:util';

import { makeTestCertificate } from '../../server/test_certificate.mjs';
import { startTestServer } from '../../server/test_server.mjs';
import { coreHostUnavailable, startCoreHost } from '../store/support/core_host.mjs';
import { T, V, mediaDir, until, uploadRequest, writeChunks } from './support/queue_fixtures.mjs';

const run = promisify(execFile);
const here = new URL('.', import.meta.url).pathname;

const works = (command, args) => spawnSync(command, args, { stdio: 'ignore' }).status === 0;
const unavailable = coreHostUnavailable() ?? false;
const noNamespace =
  unavailable ||
  (works('unshare', ['-rn', 'sh', '-c', 'ip link set lo up'])
    ? false
    : 'unshare -rn is not permitted here');
const noStrace =
  unavailable ||
  (works('strace', ['-f', '-qq', '-o', '/dev/null', 'true'])
    ? false
    : 'strace is absent or may not trace');

async function uploadTo(host, destination) {
  const id = randomUUID();
  const handles = await writeChunks(mediaDir(host), 10);
  await host.invoke('native_upload_set_scope', { request: { destination, vaultId: V } });
  await host.invoke('native_upload_enqueue', { request: uploadRequest(id, handles, 10, destination) });
  return until(
    async () => {
      const item = (await host.invoke('native_upload_list')).find((entry) => entry.id === id);
      return ['uploaded', 'waiting_network', 'blocked'].includes(item?.state) ? item : undefined;
    },
    { what: `an upload to ${destination} settling` },
  );
}

describe('the native queues on the network', () => {
  test('with a proxy in the environment, loopback goes direct and a remote host through the proxy', { skip: noNamespace }, async () => {
    const scenario = join(here, 'support/proxy_scenario.mjs');
    const { stdout } = await run(
      'unshare',
      ['-rn', 'sh', '-c', 'ip link set lo up && exec "$0" "$1"', process.execPath, scenario],
      { timeout: 240_000 },
    );
    const seen = JSON.parse(stdout.trim().split('\n').at(-1));
    assert.deepEqual(seen.loopback, { state: 'uploaded', lastError: null });
    assert.deepEqual(seen.afterLoopback, []);
    assert.deepEqual(seen.remote, { state: 'waiting_network', lastError: 'transfer_network_error' });
    assert.deepEqual(seen.proxyLog, ['CONNECT relay.test:443']);
  });

  test('a relay whose certificate no authority signed is refused', { skip: unavailable }, async () => {
    const certificate = await makeTestCertificate();
    const server = await startTestServer({ tokens: [T], tls: certificate });
    const host = await startCoreHost();
    try {
      const item = await uploadTo(host, `https://localhost:${server.port}/api/transfers`);
      assert.deepEqual([item.state, item.lastError], ['waiting_network', 'transfer_network_error']);
      assert.deepEqual(server.log.filter((entry) => entry.path.startsWith('/api/')), []);
    } finally {
      await host.close();
      await server.close();
    }
  });

  test('"localhost" reaches the relay without the hosts file being read', { skip: noStrace }, async () => {
    const folder = await mkdtemp(join(tmpdir(), 'tarnwick-trace-'));
    const trace = join(folder, 'trace');
    const server = await startTestServer({ tokens: [T] });
    const host = await startCoreHost({
      wrapper: ['strace', '-f', '-qq', '-e', 'trace=open,openat,openat2', '-o', trace],
    });
    try {
      const item = await uploadTo(host, `http://localhost:${server.port}/api/transfers`);
      assert.equal(item.state, 'uploaded', item.lastError);
      await host.close();
      const opened = await readFile(trace, 'utf8');
      // The trace saw the queue's own files, so it traced the host's threads.
      assert.match(opened, /upload-queue/);
      assert.doesNotMatch(opened, /"\/etc\/hosts"/);
    } finally {
      await host.close().catch(() => {});
      await server.close();
      await rm(folder, { recursive: true, force: true });
    }
  });
});
