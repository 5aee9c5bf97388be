// The relay queues' files and commands through the real native core host, on fresh data
// folders: what the interface's reconcilers meet, locks held from outside with util-linux
// flock(1), the destination rules against Node's own WHATWG URL parser, and crashes mid-write.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { existsSync } from 'node:fs';
import { readdir, readFile, stat } from 'node:fs/promises';
import { join } from 'node:path';
import { once } from 'node:events';
import { after, describe, test } from 'node:test';

import { coreHostUnavailable, startCoreHost } from '../store/support/core_host.mjs';
import { mediaDir, uploadRequest, V, writeChunk } from './support/queue_fixtures.mjs';

const D = 'http://127.0.0.1:8787/api/transfers';
const modeOf = async (path) => (await stat(path)).mode & 0o777;

/** Holds an exclusive flock(1) on `path` until the returned release is called. */
async function holdLock(path) {
  const child = spawn('flock', [path, '-c', 'echo held; read line'], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const [chunk] = await once(child.stdout, 'data');
  assert.equal(String(chunk).trim(), 'held');
  return async () => {
    child.stdin.end('\n');
    await once(child, 'exit');
  };
}

/** Settles to {ok, value} or {ok: false, error}, so a pending call can be watched. */
function watch(promise) {
  const state = { settled: false };
  state.done = promise.then(
    (value) => Object.assign(state, { settled: true, ok: true, value }),
    (error) => Object.assign(state, { settled: true, ok: false, error }),
  );
  return state;
}

const unavailable = coreHostUnavailable();

if (unavailable) {
  test('the relay queues over the native core', { skip: unavailable }, () => {});
} else {
  describe('relay queues over the native core', () => {
    const hosts = [];
    const start = async (options) => {
      const host = await startCoreHost(options);
      hosts.push(host);
      return host;
    };
    after(async () => {
      for (const host of hosts) await host.close().catch(() => {});
    });

    test('a fresh queue lists empty and keeps its files private', async () => {
      const host = await start();
      assert.deepEqual(await host.invoke('native_upload_list'), []);
      const media = mediaDir(host);
      assert.ok(existsSync(join(media, 'upload-queue', 'queue.lock')));
      for (const queue of ['upload', 'download']) {
        const answer = await host.invoke(`native_${queue}_set_scope`, {
          request: { destination: null, vaultId: null },
        });
        assert.deepEqual(answer, []);
        const scope = join(media, `${queue}-queue`, 'scope.json');
        assert.equal(await readFile(scope, 'utf8'), '{"destination":null,"vaultId":null}');
        assert.equal(await modeOf(join(media, `${queue}-queue`)), 0o700);
        assert.equal(await modeOf(scope), 0o600);
        assert.equal(await modeOf(join(media, `${queue}-queue`, 'queue.lock')), 0o600);
      }
      await host.invoke('native_upload_set_scope', { request: { destination: D, vaultId: V } });
      const handle = await writeChunk(media, 10);
      const id = randomUUID();
      await host.invoke('native_upload_enqueue', { request: uploadRequest(id, handle, 10, D) });
      assert.equal(await modeOf(join(media, 'upload-queue', `${id}.json`)), 0o600);
      assert.equal(await modeOf(join(media, `${handle}.upload-pin.json`)), 0o600);
    });

    test('a list waits while another process holds queue.lock', async () => {
      const host = await start();
      await host.invoke('native_upload_list');
      const release = await holdLock(join(mediaDir(host), 'upload-queue', 'queue.lock'));
      const upload = watch(host.invoke('native_upload_list'));
      // The other queue answers meanwhile; the held one does not.
      assert.deepEqual(await host.invoke('native_download_list'), []);
      assert.equal(upload.settled, false);
      await release();
      await upload.done;
      assert.equal(upload.ok, true);
      assert.deepEqual(upload.value, []);
    });

    test('a cancelled upload whose job holds its active lock is still stopping', async () => {
      const host = await start();
      const media = mediaDir(host);
      await host.invoke('native_upload_set_scope', { request: { destination: D, vaultId: V } });
      const handle = await writeChunk(media, 10);
      const id = randomUUID();
      await host.invoke('native_upload_enqueue', { request: uploadRequest(id, handle, 10, D) });
      const release = await holdLock(join(media, 'upload-queue', `${id}.active.lock`));
      const target = { id, destination: D, vaultId: V };
      const cancelled = await host.invoke('native_upload_cancel', { request: target });
      assert.equal(cancelled.state, 'cancelled');
      assert.equal(cancelled.transportStopped, false);
      const [listed] = await host.invoke('native_upload_list');
      assert.equal(listed.transportStopped, false);
      const pin = join(media, `${handle}.upload-pin.json`);
      assert.ok(existsSync(pin), 'pins stay while the job runs');
      await assert.rejects(host.invoke('native_upload_ack', { request: target }), (error) => {
        assert.equal(error, 'native_upload_stopping');
        return true;
      });
      await release();
      const [stopped] = await host.invoke('native_upload_list');
      assert.equal(stopped.transportStopped, true);
      assert.ok(!existsSync(pin));
      const acknowledged = await host.invoke('native_upload_ack', { request: target });
      assert.equal(acknowledged.acknowledged, true);
    });

    test('the destination rules accept nothing that the WHATWG rules refuse', async () => {
      const host = await start();
      // The rules as the standard's own parser reads them.
      const acceptedByStandard = (text) => {
        let url;
        try {
          url = new URL(text);
        } catch {
          return false;
        }
        if (Buffer.byteLength(text) > 2048) return false;
        if (/[\\\u0000-\u001f\u007f-\u009f]/u.test(text)) return false;
        if (url.username !== '' || url.password !== '') return false;
        if (/[?#]/.test(text.slice(text.indexOf('//') + 2))) return false;
        if (!url.pathname.endsWith('/api/transfers') || url.pathname.includes('%')) return false;
        if (text.includes('..')) return false;
        if (url.protocol === 'https:') return true;
        const loopback = ['localhost', '127.0.0.1', '[::1]'];
        return url.protocol === 'http:' && loopback.includes(url.hostname);
      };
      // Addresses as the interface forms them: the server address's origin and path with
      // "/api/transfers" after it.
      const baseUrl = (server) => {
        const url = new URL(server);
        return `${url.origin}${url.pathname.replace(/\/+$/, '')}/api/transfers`;
      };
      const fromInterface = [
        'http://localhost:8787/',
        'http://LOCALHOST:8787',
        'http://127.0.0.1:8787/',
        'http://[::1]:8787/',
        'https://h.example/sub/',
        'https://sync.example.com',
        'https://Sync.Example.COM:8443/a/b/',
        'https://relay.example:443/',
      ].map(baseUrl);
      const table = [
        ...fromInterface,
        `${D}/`,
        `${D}?`,
        `${D}#`,
        `${D}?x=1`,
        'http://u@127.0.0.1:8787/api/transfers',
        'https://@relay.example/api/transfers',
        'http://127.0.0.1:8787/API/transfers',
        'http://192.168.1.2/api/transfers',
        'http://10.0.0.1/api/transfers',
        'http://127.0.0.2/api/transfers',
        'http://127.1/api/transfers',
        'http://0x7f.0.0.1/api/transfers',
        'http://[0:0:0:0:0:0:0:1]/api/transfers',
        'http://[::ffff:127.0.0.1]/api/transfers',
        'http://localhost./api/transfers',
        'http://localhost.example/api/transfers',
        'https://xn--nxasmq6b.example/api/transfers',
        'https://bücher.example/api/transfers',
        'https://relay.example/a b/api/transfers',
        'https://relay.example/a%20b/api/transfers',
        'https://relay.example/./api/transfers',
        'https://relay.example/x/../api/transfers',
        'https://relay.example\\api/transfers',
        'https:relay.example/api/transfers',
        'https:/relay.example/api/transfers',
        'https:///relay.example/api/transfers',
        ' https://relay.example/api/transfers',
        'https://relay.example/api/transfers ',
        'https://relay.example:/api/transfers',
        'https://relay.example:65536/api/transfers',
        'https://relay.example:0443/api/transfers',
        'https://relay.example/a^b/api/transfers',
        'https://relay.example/a|b/api/transfers',
        'https://relay.example/~user/api/transfers',
        'HTTPS://relay.example/api/transfers',
        'ftp://relay.example/api/transfers',
        'https://relay_example/api/transfers',
        `https://relay.example/${'a'.repeat(2048 - 36)}/api/transfers`,
        `https://relay.example/${'a'.repeat(2048 - 35)}/api/transfers`,
      ];
      for (const destination of table) {
        let native;
        try {
          await host.invoke('native_download_set_scope', { request: { destination, vaultId: V } });
          native = true;
        } catch (error) {
          assert.equal(error, 'invalid_transfer_server', destination);
          native = false;
        }
        if (native) assert.ok(acceptedByStandard(destination), `only native accepts ${destination}`);
        if (fromInterface.includes(destination)) assert.ok(native, `refused: ${destination}`);
      }
    });

    test('kill -9 in bursts of writes leaves only whole records and orphaned temporaries', async () => {
      const host = await start();
      const media = mediaDir(host);
      await host.close({ keepData: true });
      hosts.pop();
      const dataHome = host.dataHome;
      const handles = [];
      for (let i = 0; i < 60; i += 1) handles.push(await writeChunk(media, 10));
      const enqueued = new Set();
      const refusals = [];
      let next = 0;
      // A fixed seed, so a failing round can be replayed.
      let seed = 20261216;
      const random = (n) => {
        seed = (seed * 1103515245 + 12345) % 2 ** 31;
        return seed % n;
      };
      const rounds = 12;
      for (let round = 0; round < rounds; round += 1) {
        const crashing = await start({ dataHome });
        const calls = [];
        const burst = Math.min(5, handles.length - next);
        for (let i = 0; i < burst; i += 1) {
          const id = randomUUID();
          const handle = handles[next];
          next += 1;
          const scope = i % 2 ? { destination: D, vaultId: V } : { destination: null, vaultId: null };
          calls.push(
            crashing
              .invoke('native_upload_enqueue', { request: uploadRequest(id, handle, 10, D) })
              .then(() => enqueued.add(id)),
            crashing.invoke('native_upload_set_scope', { request: scope }),
            crashing.invoke('native_upload_list'),
          );
        }
        // Kill once a random number of the calls have answered, so the kill lands anywhere in
        // the burst, from before the first write to after the last.
        const killAfter = random(calls.length + 1);
        let answered = 0;
        await new Promise((resolve) => {
          if (killAfter === 0) resolve();
          for (const call of calls)
            call.then(
              () => {},
              () => {},
            ).finally(() => {
              answered += 1;
              if (answered === killAfter) resolve();
            });
        });
        await crashing.kill();
        hosts.pop();
        for (const outcome of await Promise.allSettled(calls))
          if (outcome.status === 'rejected') refusals.push(String(outcome.reason));

        const queueDir = join(media, 'upload-queue');
        for (const name of await readdir(queueDir)) {
          if (/^[0-9a-f-]{36}\.json$/.test(name)) {
            const record = JSON.parse(await readFile(join(queueDir, name), 'utf8'));
            assert.equal(`${record.id}.json`, name);
          } else {
            assert.ok(
              ['queue.lock', 'scope.json', 'worker.lock'].includes(name) ||
                /^[0-9a-f-]{36}\.active\.lock$/.test(name) ||
                /\.[0-9a-f-]{36}\.tmp$/.test(name),
              `left in the queue folder: ${name}`,
            );
          }
        }
        for (const name of await readdir(media)) {
          if (name.endsWith('.upload-pin.json')) JSON.parse(await readFile(join(media, name), 'utf8'));
        }
      }

      // Calls cut by the kill fail with the host's exit; none found a damaged record.
      for (const refusal of refusals) assert.match(refusal, /^the core host exited/);
      const restarted = await start({ dataHome });
      await restarted.invoke('native_upload_set_scope', { request: { destination: D, vaultId: V } });
      const listed = await restarted.invoke('native_upload_list');
      const ids = new Set(listed.map((item) => item.id));
      for (const id of enqueued) assert.ok(ids.has(id), `an answered enqueue was lost: ${id}`);
      // The worker may have tried the relay address already, which nothing serves here.
      for (const item of listed)
        assert.ok(['queued', 'uploading', 'waiting_network'].includes(item.state), item.state);
    });
  });
}
