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
      for (const host of hosts) await host.close().catch(() => {});
      for (const server of servers) await server.close();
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

    async function enqueueUpload(host, D, byteLength) {
      const media = mediaDir(host);
      const handles = await writeChunks(media, byteLength);
      const id = randomUUID();
      await host.invoke('native_upload_set_scope', { request: { destination: D, vaultId: V } });
      await host.invoke('native_upload_enqueue', {
        request: uploadRequest(id, handles, byteLength, D),
      });
      return { id, handles, media };
    }

    async function enqueueDownload(host, server, D, byteLength) {
      const id = randomUUID();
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

      const held = server.relay.summary(server.relay.file(V, id));
      for (const [index, handle] of handles.entries())
        assert.equal(held.chunks[index].sha256, sha256(await readFile(join(media, `${handle}.bin`))));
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
  });
}
