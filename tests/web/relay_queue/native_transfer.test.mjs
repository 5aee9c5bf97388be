// The relay queues' workers through the real native core host against the loopback test
// relay: uploads and downloads end to end, what every request carries, pauses and scope
// changes that land mid-transfer, the server's waits, answers the relay spoils on purpose, and
// kill -9 of the host at the relay's stall points with a restart that resumes where the relay
// stands.

import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { existsSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';

import { startTestServer } from '../../server/test_server.mjs';
import { coreHostUnavailable, startCoreHost } from '../store/support/core_host.mjs';
import {
  CHUNK,
  T,
  V,
  descriptorOf,
  envelopes,
  mediaDir,
  readJson,
  sha256,
  until,
  uploadRequest,
  writeChunks,
} from './support/queue_fixtures.mjs';

const MIB = 1024 * 1024;

/** The answer object padded with a filler field to exactly `bytes` bytes of JSON. */
function padded(body, bytes) {
  const base = JSON.stringify({ ...body, filler: '' }).length;
  return JSON.stringify({ ...body, filler: 'x'.repeat(bytes - base) });
}
const TWENTY = 20 * MIB;

const unavailable = coreHostUnavailable();

if (unavailable) {
  test('relay transfers over the native core', { skip: unavailable }, () => {});
} else {
  describe('relay transfers over the native core', () => {
    const hosts = [];
    const servers = [];
    const start = async (options) => {
      const host = await startCoreHost(options);
      hosts.push(host);
      return host;
    };
    const relay = async () => {
      const server = await startTestServer({ tokens: [T] });
      servers.push(server);
      return { server, D: `${server.url}/api/transfers` };
    };
    after(async () => {
      for (const server of servers) await server.close();
      for (const host of hosts) await host.close().catch(() => {});
    });

    const listed = async (host, queue, id) =>
      (await host.invoke(`native_${queue}_list`)).find((item) => item.id === id);
    const reaches = (host, queue, id, states) =>
      until(
        async () => {
          const item = await listed(host, queue, id);
          return item && states.includes(item.state) ? item : undefined;
        },
        { what: `${queue} ${id} in ${states}` },
      );
    const relayLog = (server) => server.log.filter((entry) => entry.path.startsWith('/api/'));
    const puts = (server, id, index) =>
      server.requestsTo(`/api/transfers/${id}/chunks/${index}`, 'PUT').length;

    /** Queues an upload of `byteLength` bytes; `fault(id)`, if given, is set on `server` first. */
    async function enqueueUpload(host, D, byteLength, { server, fault } = {}) {
      const id = randomUUID();
      if (fault) server.fault(fault(id));
      const media = mediaDir(host);
      const handles = await writeChunks(media, byteLength);
      await host.invoke('native_upload_set_scope', { request: { destination: D, vaultId: V } });
      await host.invoke('native_upload_enqueue', {
        request: uploadRequest(id, handles, byteLength, D),
      });
      return { id, handles, media };
    }

    /** A fault that stops taking chunk `index`'s body after 3 MiB, at the stall point `name`. */
    const stallPut = (index, name) => (id) => ({
      method: 'PUT',
      path: `/api/transfers/${id}/chunks/${index}`,
      stallAfterBytes: 3 * MIB,
      name,
    });

    /** A fault that answers the create with `status` and a wait of `seconds`. */
    const serverWait = (status, seconds) => () => ({
      method: 'POST',
      path: '/api/transfers',
      status,
      headers: { 'Retry-After': String(seconds) },
      body: { code: 'slow_down' },
    });

    /** The relay holds every chunk of `id` byte for byte as the local chunk files. */
    async function assertRelayHolds(server, id, media, handles) {
      const held = server.relay.summary(server.relay.file(V, id));
      for (const [index, handle] of handles.entries())
        assert.equal(held.chunks[index].sha256, sha256(await readFile(join(media, `${handle}.bin`))));
    }

    async function enqueueDownload(host, server, D, byteLength, id = randomUUID()) {
      const chunks = envelopes(byteLength);
      server.relay.seed(V, descriptorOf(id, byteLength), chunks);
      await host.invoke('native_download_set_scope', { request: { destination: D, vaultId: V } });
      await host.invoke('native_download_enqueue', {
        request: {
          descriptor: descriptorOf(id, byteLength),
          destination: D,
          vaultId: V,
          serverToken: T,
          requested: true,
        },
      });
      return { id, chunks };
    }

    test('a 20 MiB upload reaches the relay whole, every request as the relay expects it', async () => {
      const { server, D } = await relay();
      const host = await start();
      const { id, handles, media } = await enqueueUpload(host, D, TWENTY);
      const done = await reaches(host, 'upload', id, ['uploaded', 'blocked']);
      assert.equal(done.state, 'uploaded', done.lastError);
      assert.equal(done.loaded, TWENTY);
      assert.equal(done.response.item.status, 'ready');

      await assertRelayHolds(server, id, media, handles);
      for (const entry of relayLog(server)) {
        assert.equal(entry.httpVersion, '1.1');
        assert.equal(entry.headers.authorization, `Bearer ${T}`);
        assert.equal(entry.headers['x-tarnwick-vault'], V);
        assert.equal(entry.headers['cache-control'], 'no-store');
        assert.equal(entry.headers.expect, undefined);
        assert.equal(entry.headers['transfer-encoding'], undefined);
      }
      const first = server.requestsTo(`/api/transfers/${id}/chunks/0`, 'PUT')[0];
      assert.equal(first.headers['content-length'], '8388640');
      assert.equal(first.headers['content-type'], 'application/octet-stream');
      // The list that saw "uploaded" released the pins, if the worker had not yet.
      await host.invoke('native_upload_list');
      for (const handle of handles) assert.ok(!existsSync(join(media, `${handle}.upload-pin.json`)));
    });

    test('a 20 MiB download lands in pinned cache files the relay vouches for', async () => {
      const { server, D } = await relay();
      const host = await start();
      const { id, chunks } = await enqueueDownload(host, server, D, TWENTY);
      const done = await reaches(host, 'download', id, ['downloaded', 'blocked']);
      assert.equal(done.state, 'downloaded', done.lastError);
      assert.equal(done.loaded, TWENTY);
      assert.equal(done.downloadedChunks.length, 3);
      const media = mediaDir(host);
      for (const [index, ref] of done.downloadedChunks.entries()) {
        assert.equal(ref.sha256, sha256(chunks[index]));
        assert.equal(sha256(await readFile(join(media, `${ref.handle}.bin`))), ref.sha256);
        const record = await readJson(join(media, `${ref.handle}.json`));
        assert.equal(record.name, 'ciphertext.chunk');
        assert.equal(record.complete, true);
        assert.equal(record.cachePurpose, 'chunk');
        assert.equal(record.folder, undefined);
        assert.deepEqual(await readJson(join(media, `${ref.handle}.upload-pin.json`)), {
          direction: 'download',
          handle: ref.handle,
          id,
        });
      }
    });

    test('a pause mid-PUT aborts the body within a block; a resume sends that chunk again', async () => {
      const { server, D } = await relay();
      const host = await start();
      const { id, handles, media } = await enqueueUpload(host, D, TWENTY, {
        server,
        fault: stallPut(1, 'mid-put'),
      });
      await server.reached('mid-put');
      const stalled = server.requestsTo(`/api/transfers/${id}/chunks/1`, 'PUT')[0];
      const pausedAt = Date.now();
      const paused = await host.invoke('native_upload_pause', {
        request: { id, destination: D, vaultId: V },
      });
      assert.deepEqual([paused.state, paused.pauseReason], ['paused', 'user']);
      await until(() => stalled.aborted, { what: 'the relay seeing the abort' });
      assert.ok(stalled.endedAt - pausedAt < 1000, `abort after ${stalled.endedAt - pausedAt} ms`);
      // Nothing late lands on the paused record.
      const worker = await until(async () => {
        const item = await listed(host, 'upload', id);
        return item.state === 'paused' ? item : undefined;
      });
      assert.deepEqual(worker.uploadedChunks, [0]);

      await host.invoke('native_upload_resume', {
        request: { id, destination: D, vaultId: V, serverToken: T },
      });
      const done = await reaches(host, 'upload', id, ['uploaded', 'blocked']);
      assert.equal(done.state, 'uploaded', done.lastError);
      assert.deepEqual([0, 1, 2].map((index) => puts(server, id, index)), [1, 2, 1]);
      await assertRelayHolds(server, id, media, handles);
    });

    test('the server wait of a 429 is kept, and nothing is sent before it', async () => {
      // An error body past the answer cap changes nothing: the status and its wait count.
      for (const body of [{ code: 'slow_down' }, 'x'.repeat(400_000)]) {
        const { server, D } = await relay();
        const host = await start();
        const before = Date.now();
        const { id, media } = await enqueueUpload(host, D, 10, {
          server,
          fault: () => ({ ...serverWait(429, 120)(), body }),
        });
        const waiting = await reaches(host, 'upload', id, ['waiting_network', 'blocked']);
        const after = Date.now();
        assert.equal(waiting.lastError, 'transfer_http_429');
        const record = await readJson(join(media, 'upload-queue', `${id}.json`));
        assert.ok(record.serverRetryAt >= before + 120_000 && record.serverRetryAt <= after + 120_000);
        assert.equal(record.serverRetryCode, 'transfer_http_429');
        assert.equal(record.serverRetryBlocked, false);
        assert.equal(record.nextAttemptAt, record.serverRetryAt);
        // Lists kick the worker; none of them sends anything while the wait runs.
        for (let i = 0; i < 5; i += 1) await host.invoke('native_upload_list');
        assert.equal(server.requestsTo('/api/transfers', 'POST').length, 1);
      }
    });

    test('a complete answer nested 100,000 levels deep is refused; the host and its list live on', async () => {
      const { server, D } = await relay();
      const host = await start();
      // A valid item and serverTime, and one more field far too deep, well inside the size cap.
      const deep = (reply) => ({
        ...reply,
        body: `${JSON.stringify(reply.body).slice(0, -1)},"deep":${'['.repeat(99_999)}${']'.repeat(99_999)}}`,
      });
      const { id, media } = await enqueueUpload(host, D, 10, {
        server,
        fault: (id) => ({ method: 'POST', path: `/api/transfers/${id}/complete`, rewrite: deep }),
      });
      const item = await reaches(host, 'upload', id, ['uploaded', 'blocked']);
      assert.deepEqual([item.state, item.lastError], ['blocked', 'invalid_transfer_response']);
      assert.equal(item.response, undefined);
      const record = await readJson(join(media, 'upload-queue', `${id}.json`));
      assert.equal(record.response, undefined);
      // Nothing is sent again, every later list answers, and a resume completes the upload.
      for (let i = 0; i < 3; i += 1) await host.invoke('native_upload_list');
      assert.equal(server.requestsTo(`/api/transfers/${id}/complete`, 'POST').length, 1);
      await host.invoke('native_upload_resume', {
        request: { id, destination: D, vaultId: V, serverToken: T },
      });
      const done = await reaches(host, 'upload', id, ['uploaded', 'blocked']);
      assert.equal(done.state, 'uploaded', done.lastError);
      assert.equal(done.response.item.status, 'ready');
    });

    test('K1: killed mid-chunk, the upload resumes where the relay stands', async () => {
      const { server, D } = await relay();
      const host = await start();
      const { id, handles, media } = await enqueueUpload(host, D, TWENTY, {
        server,
        fault: stallPut(1, 'k1'),
      });
      await server.reached('k1');
      await host.kill();

      const queue = join(media, 'upload-queue');
      const record = await readJson(join(queue, `${id}.json`));
      assert.equal(record.state, 'uploading');
      assert.deepEqual(record.uploadedChunks, [0]);
      assert.equal(record.loaded, CHUNK);
      assert.equal(record.initializationConfirmed, true);
      for (const handle of handles) assert.ok(existsSync(join(media, `${handle}.upload-pin.json`)));
      assert.deepEqual(Object.keys(server.relay.summary(server.relay.file(V, id)).chunks), ['0']);

      const again = await start({ dataHome: host.dataHome });
      await again.invoke('native_upload_set_scope', { request: { destination: D, vaultId: V } });
      const done = await reaches(again, 'upload', id, ['uploaded', 'blocked']);
      assert.equal(done.state, 'uploaded', done.lastError);
      assert.equal(done.loaded, TWENTY);
      assert.deepEqual([0, 1, 2].map((index) => puts(server, id, index)), [1, 2, 1]);
      assert.equal(server.requestsTo('/api/transfers', 'POST').length, 2);
      assert.equal(server.requestsTo(`/api/transfers/${id}/complete`, 'POST').length, 1);
      await assertRelayHolds(server, id, media, handles);
      await again.invoke('native_upload_ack', { request: { id, destination: D, vaultId: V } });
      assert.deepEqual(await again.invoke('native_upload_list'), []);
      for (const handle of handles) assert.ok(!existsSync(join(media, `${handle}.upload-pin.json`)));
      const stripped = await readJson(join(queue, `${id}.json`));
      for (const key of ['serverToken', 'chunks', 'descriptor', 'response'])
        assert.equal(stripped[key], undefined, key);
    });

    test('K1b: a chunk the relay stored but never confirmed is not sent again', async () => {
      const { server, D } = await relay();
      const host = await start();
      const { id, media } = await enqueueUpload(host, D, TWENTY, {
        server,
        fault: (id) => ({
          method: 'PUT',
          path: `/api/transfers/${id}/chunks/0`,
          name: 'k1b',
          hold: { arrived() {}, released: new Promise(() => {}) },
        }),
      });
      await server.reached('k1b');
      await host.kill();
      const record = await readJson(join(media, 'upload-queue', `${id}.json`));
      assert.deepEqual(record.uploadedChunks, []);

      const again = await start({ dataHome: host.dataHome });
      await again.invoke('native_upload_set_scope', { request: { destination: D, vaultId: V } });
      const done = await reaches(again, 'upload', id, ['uploaded', 'blocked']);
      assert.equal(done.state, 'uploaded', done.lastError);
      assert.deepEqual([0, 1, 2].map((index) => puts(server, id, index)), [1, 1, 1]);
    });

    test('K1c: killed while the relay holds the answer of complete, the upload completes again', async () => {
      const { server, D } = await relay();
      const host = await start();
      const { id, media } = await enqueueUpload(host, D, 10, {
        server,
        fault: (id) => ({
          method: 'POST',
          path: `/api/transfers/${id}/complete`,
          name: 'k1c',
          hold: { arrived() {}, released: new Promise(() => {}) },
        }),
      });
      await server.reached('k1c');
      await host.kill();
      const record = await readJson(join(media, 'upload-queue', `${id}.json`));
      assert.equal(record.state, 'uploading');
      assert.deepEqual(record.uploadedChunks, [0]);
      assert.equal(server.relay.file(V, id).status, 'ready');

      const again = await start({ dataHome: host.dataHome });
      await again.invoke('native_upload_set_scope', { request: { destination: D, vaultId: V } });
      const done = await reaches(again, 'upload', id, ['uploaded', 'blocked']);
      assert.equal(done.state, 'uploaded', done.lastError);
      assert.equal(puts(server, id, 0), 1);
      assert.equal(server.requestsTo('/api/transfers', 'POST').length, 2);
      assert.equal(server.requestsTo(`/api/transfers/${id}/complete`, 'POST').length, 2);
    });

    test('K2: killed mid-chunk, the download verifies what it holds and fetches the rest', async () => {
      const { server, D } = await relay();
      const host = await start();
      const id = randomUUID();
      server.fault({
        method: 'GET',
        path: `/api/transfers/${id}/chunks/1`,
        stallBodyAfter: 2 * MIB,
        name: 'k2',
      });
      const { chunks } = await enqueueDownload(host, server, D, TWENTY, id);
      await server.reached('k2');
      // The relay wrote 2 MiB; wait until the host holds some of it.
      const media = mediaDir(host);
      const queue = join(media, 'download-queue');
      const pending = await until(async () => {
        const record = await readJson(join(queue, `${id}.json`));
        return record.pendingChunk?.index === 1 ? record : undefined;
      });
      const h1 = pending.pendingChunk.handle;
      await until(async () => existsSync(join(media, `${h1}.bin`)));
      await host.kill();

      const record = await readJson(join(queue, `${id}.json`));
      assert.equal(record.state, 'downloading');
      assert.deepEqual(record.downloadedChunks.map((ref) => ref.index), [0]);
      assert.equal((await readJson(join(media, `${h1}.json`))).complete, false);
      const h0 = record.downloadedChunks[0].handle;
      for (const handle of [h0, h1])
        assert.deepEqual(await readJson(join(media, `${handle}.upload-pin.json`)), {
          direction: 'download',
          handle,
          id,
        });

      const again = await start({ dataHome: host.dataHome });
      await again.invoke('native_download_set_scope', { request: { destination: D, vaultId: V } });
      const done = await reaches(again, 'download', id, ['downloaded', 'blocked']);
      assert.equal(done.state, 'downloaded', done.lastError);
      assert.equal(done.loaded, TWENTY);
      const gets = (index) =>
        server.requestsTo(`/api/transfers/${id}/chunks/${index}`, 'GET').length;
      assert.deepEqual([gets(0), gets(1), gets(2)], [1, 2, 1]);
      assert.equal(done.downloadedChunks[1].handle, h1);
      for (const [index, ref] of done.downloadedChunks.entries()) {
        assert.equal(sha256(await readFile(join(media, `${ref.handle}.bin`))), sha256(chunks[index]));
        assert.equal((await readJson(join(media, `${ref.handle}.json`))).complete, true);
      }
    });

    test('a host that exits mid-transfer stops its workers first and writes no failure', async () => {
      const { server, D } = await relay();
      const cases = [
        {
          queue: 'upload',
          begin: async (host) =>
            (await enqueueUpload(host, D, TWENTY, { server, fault: stallPut(1, 'exit-put') })).id,
          point: 'exit-put',
          path: (id) => `/api/transfers/${id}/chunks/1`,
          done: (record) => record.uploadedChunks,
        },
        {
          queue: 'download',
          begin: async (host) => {
            const id = randomUUID();
            server.fault({
              method: 'GET',
              path: `/api/transfers/${id}/chunks/1`,
              stallBodyAfter: 1 * MIB,
              name: 'exit-get',
            });
            return (await enqueueDownload(host, server, D, TWENTY, id)).id;
          },
          point: 'exit-get',
          path: (id) => `/api/transfers/${id}/chunks/1`,
          done: (record) => record.downloadedChunks.map((ref) => ref.index),
        },
      ];
      for (const { queue, begin, point, path, done } of cases) {
        const host = await start();
        const id = await begin(host);
        await server.reached(point);
        // The host exits with 0 only once its workers ended (and, under the sanitizers, with
        // no thread left running into the leak check).
        await host.close({ keepData: true });
        const stalled = server.requestsTo(path(id))[0];
        await until(() => stalled.aborted, { what: `the relay seeing the ${queue} end` });
        const record = await readJson(join(mediaDir(host), `${queue}-queue`, `${id}.json`));
        assert.equal(record.state, `${queue}ing`, queue);
        assert.equal(record.lastError ?? null, null, queue);
        assert.equal(record.attempts, 0, queue);
        assert.deepEqual(done(record), [0], queue);
      }
    });

    test('K3: killed while three downloads run, all three finish after the restart', async () => {
      const { server, D } = await relay();
      const host = await start();
      const ids = [0, 1, 2].map(() => randomUUID());
      for (const [n, id] of ids.entries()) {
        server.fault({
          method: 'GET',
          path: `/api/transfers/${id}/chunks/0`,
          stallBodyAfter: 1 * MIB,
          name: `k3-${n}`,
        });
        await enqueueDownload(host, server, D, 9 * MIB, id);
      }
      for (const n of [0, 1, 2]) await server.reached(`k3-${n}`);
      await host.kill();
      const queue = join(mediaDir(host), 'download-queue');
      for (const id of ids) assert.equal((await readJson(join(queue, `${id}.json`))).state, 'downloading');

      const again = await start({ dataHome: host.dataHome });
      await again.invoke('native_download_set_scope', { request: { destination: D, vaultId: V } });
      for (const id of ids) {
        const done = await reaches(again, 'download', id, ['downloaded', 'blocked']);
        assert.equal(done.state, 'downloaded', done.lastError);
      }
      const peak = server.concurrency('/api/transfers/:id/chunks/:index').peak;
      assert.ok(peak <= 3, `peak ${peak}`);
    });

    test('K5: a server wait survives a kill, and nothing is sent before it ends', async () => {
      const { server, D } = await relay();
      const host = await start();
      const before = Date.now();
      const { id, media } = await enqueueUpload(host, D, 10, {
        server,
        fault: serverWait(503, 3),
      });
      await reaches(host, 'upload', id, ['waiting_network', 'blocked']);
      const after = Date.now();
      await host.kill();
      const record = await readJson(join(media, 'upload-queue', `${id}.json`));
      assert.ok(record.serverRetryAt >= before + 3000 && record.serverRetryAt <= after + 3000);
      assert.equal(record.serverRetryCode, 'transfer_http_503');

      const again = await start({ dataHome: host.dataHome });
      await again.invoke('native_upload_set_scope', { request: { destination: D, vaultId: V } });
      const done = await reaches(again, 'upload', id, ['uploaded', 'blocked']);
      assert.equal(done.state, 'uploaded', done.lastError);
      const creates = server.requestsTo('/api/transfers', 'POST');
      assert.equal(creates.length, 2);
      assert.ok(creates[1].startedAt >= record.serverRetryAt, 'a request inside the wait');
    });

    test('K6: two hosts on one store run one upload worker between them', async () => {
      const { server, D } = await relay();
      const a = await start();
      const held = server.hold({ method: 'PUT', name: 'k6' });
      const first = await enqueueUpload(a, D, 10);
      await server.reached('k6');
      // B's worker finds A's worker.lock held and ends; A's worker takes B's record up.
      const b = await start({ dataHome: a.dataHome });
      const second = await enqueueUpload(b, D, 10);
      await b.invoke('native_upload_list');
      held.release();
      for (const { id } of [first, second]) {
        const done = await reaches(b, 'upload', id, ['uploaded', 'blocked']);
        assert.equal(done.state, 'uploaded', done.lastError);
      }
      assert.equal(server.concurrency('/api/transfers/:id/chunks/:index').peak, 1);

      // With A killed mid-PUT, B's next list starts its own worker, which finishes the upload.
      const third = await enqueueUpload(a, D, 10, { server, fault: (id) => ({
        method: 'PUT',
        path: `/api/transfers/${id}/chunks/0`,
        stallAfterBytes: 4,
        name: 'k6-kill',
      }) });
      await server.reached('k6-kill');
      await a.kill();
      const done = await reaches(b, 'upload', third.id, ['uploaded', 'blocked']);
      assert.equal(done.state, 'uploaded', done.lastError);
      assert.equal(puts(server, third.id, 0), 2);
    });

    test('K7: killed between two writes, the next list releases the pins', async () => {
      const { server, D } = await relay();
      const pinned = async (media, handles) =>
        handles.filter((handle) => existsSync(join(media, `${handle}.upload-pin.json`)));
      const cases = [
        {
          point: 'upload_recorded',
          queue: 'upload',
          run: async (host) => {
            const { id, handles } = await enqueueUpload(host, D, 10);
            return { id, handles };
          },
          check: (record) => assert.equal(record.state, 'uploaded'),
        },
        {
          point: 'download_acknowledged',
          queue: 'download',
          run: async (host) => {
            const { id } = await enqueueDownload(host, server, D, 10);
            const done = await reaches(host, 'download', id, ['downloaded', 'blocked']);
            assert.equal(done.state, 'downloaded', done.lastError);
            const record = await readJson(join(mediaDir(host), 'download-queue', `${id}.json`));
            const handles = record.downloadedChunks.map((ref) => ref.handle);
            await host
              .invoke('native_download_ack', { request: { id, destination: D, vaultId: V } })
              .catch(() => {});
            return { id, handles };
          },
          check: (record) => assert.equal(record.acknowledged, true),
        },
      ];
      for (const { point, queue, run, check } of cases) {
        const host = await start({ env: { TARNWICK_TEST_CRASH_AT: point } });
        let ended;
        host.exited.then((how) => (ended = how));
        const { id, handles } = await run(host);
        // The host dies at the point by itself, as kill -9 would end it.
        assert.equal(await until(() => ended, { what: `the host dying at ${point}` }), 'SIGKILL');
        const media = mediaDir(host);
        check(await readJson(join(media, `${queue}-queue`, `${id}.json`)));
        assert.deepEqual(await pinned(media, handles), handles, point);

        const again = await start({ dataHome: host.dataHome });
        await again.invoke(`native_${queue}_list`);
        assert.deepEqual(await pinned(media, handles), [], point);
      }
    });

    test('four due downloads run at most three at once', async () => {
      const { server, D } = await relay();
      const host = await start();
      const ids = [];
      for (let i = 0; i < 4; i += 1) ids.push((await enqueueDownload(host, server, D, 9 * MIB)).id);
      for (const id of ids) {
        const done = await reaches(host, 'download', id, ['downloaded', 'blocked']);
        assert.equal(done.state, 'downloaded', done.lastError);
      }
      const peak = server.concurrency('/api/transfers/:id/chunks/:index').peak;
      assert.ok(peak >= 1 && peak <= 3, `peak ${peak}`);
    });

    test('the relay faults of a download block it with their code', async () => {
      const { server, D } = await relay();
      const host = await start();
      const media = mediaDir(host);
      const chunkPath = (id) => `/api/transfers/${id}/chunks/0`;
      const spoil = (edit) => (reply) => ({ ...reply, ...edit(reply) });
      const cases = [
        ['no Content-Length', (id) => ({ path: chunkPath(id), chunked: true }), 'invalid_transfer_chunk', true],
        [
          'an upper-case hash',
          (id) => ({
            path: chunkPath(id),
            rewrite: spoil((r) => ({
              headers: { ...r.headers, 'X-Tarnwick-SHA256': r.headers['X-Tarnwick-SHA256'].toUpperCase() },
            })),
          }),
          'invalid_transfer_chunk',
          true,
        ],
        [
          '63 hex digits',
          (id) => ({
            path: chunkPath(id),
            rewrite: spoil((r) => ({
              headers: { ...r.headers, 'X-Tarnwick-SHA256': r.headers['X-Tarnwick-SHA256'].slice(1) },
            })),
          }),
          'invalid_transfer_chunk',
          true,
        ],
        [
          'a body without the magic',
          (id) => ({
            path: chunkPath(id),
            rewrite: spoil((r) => {
              const body = Buffer.from(r.body);
              body.write('XXXX');
              return { body, headers: { ...r.headers, 'X-Tarnwick-SHA256': sha256(body) } };
            }),
          }),
          'invalid_transfer_chunk',
          false,
        ],
        ['410', (id) => ({ path: `/api/transfers/${id}`, status: 410, body: { code: 'transfer_expired' } }), 'transfer_expired', true],
        ['404', (id) => ({ path: `/api/transfers/${id}`, status: 404 }), 'transfer_http_404', true],
        ['a redirect', (id) => ({ path: `/api/transfers/${id}`, status: 301, headers: { Location: '/elsewhere' } }), 'transfer_http_301', true],
        [
          'an item still uploading',
          (id) => ({
            path: `/api/transfers/${id}`,
            rewrite: spoil((r) => ({ body: { ...r.body, item: { ...r.body.item, status: 'uploading' } } })),
          }),
          'invalid_transfer_response',
          true,
        ],
        [
          // As deep as the 150,000-byte cap of an item answer lets a valid text nest.
          'an item nested 74,000 levels deep',
          (id) => ({
            path: `/api/transfers/${id}`,
            rewrite: spoil((r) => ({
              body: `${JSON.stringify(r.body).slice(0, -1)},"deep":${'['.repeat(74_000)}${']'.repeat(74_000)}}`,
            })),
          }),
          'invalid_transfer_response',
          true,
        ],
        [
          'an item of 150,001 bytes',
          (id) => ({
            path: `/api/transfers/${id}`,
            rewrite: spoil((r) => ({ body: padded(r.body, 150_001) })),
          }),
          'transfer_response_too_large',
          true,
        ],
      ];
      for (const [name, fault, code, noBytes] of cases) {
        const id = randomUUID();
        server.fault({ method: 'GET', ...fault(id) });
        await enqueueDownload(host, server, D, 10, id);
        const item = await reaches(host, 'download', id, ['downloaded', 'blocked']);
        assert.deepEqual([item.state, item.lastError], ['blocked', code], name);
        if (noBytes) {
          const record = await readJson(join(media, 'download-queue', `${id}.json`));
          const handle = record.pendingChunk?.handle;
          if (handle) assert.ok(!existsSync(join(media, `${handle}.bin`)), `${name}: bytes written`);
        }
      }
      assert.equal(server.requestsTo('/elsewhere').length, 0);

      // 150,000 bytes pass.
      const id = randomUUID();
      server.fault({ method: 'GET', path: `/api/transfers/${id}`, rewrite: spoil((r) => ({ body: padded(r.body, 150_000) })) });
      await enqueueDownload(host, server, D, 10, id);
      const item = await reaches(host, 'download', id, ['downloaded', 'blocked']);
      assert.equal(item.state, 'downloaded', item.lastError);

      // A 503 waits 10 s.
      const waiting = randomUUID();
      server.fault({ method: 'GET', path: `/api/transfers/${waiting}`, status: 503 });
      await enqueueDownload(host, server, D, 10, waiting);
      const later = await reaches(host, 'download', waiting, ['waiting_network', 'blocked']);
      assert.equal(later.lastError, 'transfer_http_503');
      assert.equal(later.nextAttemptAt - later.updatedAt, 10_000);
    });

    test('a scope change mid-download pauses it within a block, keeping the pending chunk', async () => {
      const { server, D } = await relay();
      const host = await start();
      const id = randomUUID();
      server.fault({
        method: 'GET',
        path: `/api/transfers/${id}/chunks/0`,
        stallBodyAfter: 1 * MIB,
        name: 'scope',
      });
      await enqueueDownload(host, server, D, TWENTY, id);
      await server.reached('scope');
      const media = mediaDir(host);
      const record = await until(async () => {
        const stored = await readJson(join(media, 'download-queue', `${id}.json`));
        return stored.pendingChunk ? stored : undefined;
      });
      const handle = record.pendingChunk.handle;
      await until(async () => existsSync(join(media, `${handle}.bin`)));
      await host.invoke('native_download_set_scope', {
        request: { destination: D, vaultId: 'twv1.BBBBBBBBBBBBBBBBBBBBBBBB' },
      });
      const stalled = server.requestsTo(`/api/transfers/${id}/chunks/0`, 'GET')[0];
      // The stalled body holds the next block back; the next block the host reads stops it.
      const item = await reaches(host, 'download', id, ['paused']);
      assert.equal(item.pauseReason, 'scope');
      const stored = await readJson(join(media, 'download-queue', `${id}.json`));
      assert.deepEqual(stored.pendingChunk, record.pendingChunk);
      assert.ok(existsSync(join(media, `${handle}.bin`)));
      assert.ok(stalled);
    });
  });
}
