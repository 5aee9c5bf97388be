import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';

import { TransferError } from '../../../web/src/native/transfer_error.js';
import {
  controlRecordingProcessing,
  createTransferClient,
  estimateServerNow,
  listRemoteTransfers,
  lookupRecordingDedup,
  openTransferItem,
  retryAfterMs,
  transferBaseUrl,
} from '../../../web/src/relay/transfer_client.js';
import { vaultIdForKey } from '../../../web/src/vault/vault_key.js';
import {
  KEY,
  TOKEN,
  patternBytes,
  sealFile,
  startRelay,
  uploadSealed,
} from './support/relay_fixture.mjs';

const fails = (code, status) => (error) => {
  assert.ok(error instanceof TransferError, `${error?.name}: ${error?.message}`);
  assert.equal(error.code, code);
  if (status !== undefined) assert.equal(error.status, status);
  return true;
};

describe('transferBaseUrl', () => {
  const base = (serverUrl, extra = {}) =>
    transferBaseUrl({ serverUrl, serverToken: 't', vaultKey: KEY, ...extra });

  test('keeps the port and a sub-path, loses one trailing slash', () => {
    const cases = [
      ['http://localhost:8787/', 'http://localhost:8787/api/transfers'],
      ['http://127.0.0.1:9', 'http://127.0.0.1:9/api/transfers'],
      ['http://[::1]:9/', 'http://[::1]:9/api/transfers'],
      ['https://h.example/sub/', 'https://h.example/sub/api/transfers'],
      ['HTTPS://H.EXAMPLE', 'https://h.example/api/transfers'],
    ];
    for (const [serverUrl, expected] of cases) assert.equal(base(serverUrl), expected);
  });

  test('refuses what the relay must not be reached by', () => {
    const cases = [
      ['not a url', 'transfer_not_configured'],
      [undefined, 'transfer_not_configured'],
      ['http://192.168.1.5', 'invalid_transfer_server'],
      ['http://localhost.example', 'invalid_transfer_server'],
      ['http://127.0.0.2', 'invalid_transfer_server'],
      ['ftp://h.example', 'invalid_transfer_server'],
      ['https://u@h.example', 'invalid_transfer_server'],
      ['https://u:p@h.example', 'invalid_transfer_server'],
      ['https://h.example/?a=1', 'invalid_transfer_server'],
      ['https://h.example/?', 'invalid_transfer_server'],
      ['https://h.example/#', 'invalid_transfer_server'],
      // What the native queue would refuse as a destination is refused here already.
      ['https://h.example/a%20b', 'invalid_transfer_server'],
      ['https://h.example/a b', 'invalid_transfer_server'],
      ['https://h.example/a..b', 'invalid_transfer_server'],
    ];
    for (const [serverUrl, code] of cases) {
      assert.throws(() => base(serverUrl), fails(code, 0), String(serverUrl));
    }
    assert.throws(
      () => base('https://h.example', { serverToken: '' }),
      fails('transfer_not_configured'),
    );
    assert.throws(
      () => base('https://h.example', { vaultKey: null }),
      fails('transfer_not_configured'),
    );
    // The address is checked before the token.
    assert.throws(
      () => base('http://10.0.0.1', { serverToken: '' }),
      fails('invalid_transfer_server'),
    );
  });
});

test('Retry-After: whole seconds, or an HTTP date still to come', () => {
  const now = Date.parse('2026-01-01T00:00:00Z');
  assert.equal(retryAfterMs(' 120 ', now), 120_000);
  assert.equal(retryAfterMs('0', now), 0);
  assert.equal(retryAfterMs('99999999999999999999', now), Number.MAX_SAFE_INTEGER);
  assert.equal(retryAfterMs('Thu, 01 Jan 2026 00:00:30 GMT', now), 30_000);
  for (const text of [null, 'Wed, 31 Dec 2025 23:59:00 GMT', '-5', '1.5', '', 'soon']) {
    assert.equal(retryAfterMs(text, now), undefined, String(text));
  }
});

describe('against the loopback relay', () => {
  let relay;
  let client;
  before(async () => {
    relay = await startRelay();
  });
  after(() => relay.server.close());
  beforeEach(() => {
    client = createTransferClient({ config: relay.config });
  });

  test('a file goes up and comes back: headers, chunks and the opened item', async () => {
    const bytes = patternBytes(8_388_608 + 100);
    const sealed = await sealFile(bytes, { name: 'dir/报告.pdf', mime: 'application/pdf' });
    const done = await uploadSealed(client.request, sealed);
    assert.equal(done.item.status, 'ready');
    const put = relay.server.log.find((entry) => entry.method === 'PUT');
    assert.equal(put.headers.authorization, `Bearer ${TOKEN}`);
    assert.equal(put.headers['x-tarnwick-vault'], await vaultIdForKey(KEY));
    assert.equal(put.headers['content-type'], 'application/octet-stream');
    assert.equal(put.headers.cookie, undefined);

    const { item } = await client.request('GET', `/${sealed.shape.id}`);
    const opened = await openTransferItem(item, KEY);
    assert.equal(opened.metadata.name, '报告.pdf');
    assert.equal(opened.status, 'ready');
    assert.deepEqual(Object.keys(opened).slice(0, 8), [
      'id',
      'kind',
      'byteLength',
      'chunkSize',
      'chunkCount',
      'encryptedMetadata',
      'status',
      'createdAt',
    ]);
    assert.equal(opened.processorPresence, undefined);
    const second = await client.request('GET', `/${sealed.shape.id}/chunks/1`, undefined, {
      binary: true,
      expectedBytes: 132,
    });
    assert.deepEqual(second, sealed.envelopes[1]);

    const progress = [];
    await client.request('GET', `/${sealed.shape.id}/chunks/0`, undefined, {
      binary: true,
      expectedBytes: 8_388_640,
      onProgress: (received) => progress.push(received),
    });
    assert.equal(progress.at(-1), 8_388_640);
    assert.ok(progress.every((value, i) => i === 0 || value > progress[i - 1]));
  });

  test('the request sends no cookies, uses no cache and follows no redirect', async () => {
    const seen = [];
    const spy = createTransferClient({
      config: relay.config,
      fetchImpl: (url, init) => {
        seen.push({ url, init });
        return fetch(url, init);
      },
    });
    await spy.request('GET', '/budget');
    assert.equal(seen[0].url, `${relay.server.url}/api/transfers/budget`);
    assert.deepEqual(
      [seen[0].init.credentials, seen[0].init.cache, seen[0].init.redirect],
      ['omit', 'no-store', 'error'],
    );
  });

  test('error answers map to their codes, statuses and waits', async () => {
    const path = '/api/transfers/budget';
    const cases = [
      [{ status: 404, body: { code: 'transfer_expired' } }, 'transfer_expired', 404],
      [{ status: 404, body: { code: 'not_a_server_code' } }, 'transfer_http_404', 404],
      [
        { status: 409, body: { code: 'control_revision_mismatch' } },
        'control_revision_mismatch',
        409,
      ],
      // Only 404, 409 and 410 take the body's code.
      [{ status: 400, body: { code: 'transfer_expired' } }, 'transfer_http_400', 400],
      [{ status: 410, body: '' }, 'transfer_expired', 410],
      [{ status: 404, body: '{"code":"transfer_expired"' }, 'transfer_http_404', 404],
      [
        { status: 404, body: JSON.stringify({ code: 'transfer_expired', pad: 'x'.repeat(5000) }) },
        'transfer_http_404',
        404,
      ],
      [{ status: 401, body: '' }, 'transfer_http_401', 401],
      [{ status: 500, body: '' }, 'transfer_http_500', 500],
      [
        { status: 302, headers: { Location: `${relay.server.url}/elsewhere` } },
        'transfer_network_error',
        0,
      ],
    ];
    for (const [fault, code, status] of cases) {
      relay.server.fault({ path, ...fault });
      await assert.rejects(
        client.request('GET', '/budget'),
        fails(code, status),
        JSON.stringify(fault).slice(0, 60),
      );
    }
    assert.equal(relay.server.requestsTo('/elsewhere').length, 0);

    relay.server.fault({ path, status: 429, headers: { 'Retry-After': '120' } });
    const limited = await client.request('GET', '/budget').catch((error) => error);
    assert.deepEqual(
      [limited.code, limited.status, limited.retryAfterMs, limited.message],
      ['transfer_http_429', 429, 120_000, '请求过多，请稍后重试'],
    );
    relay.server.fault({
      path,
      status: 503,
      headers: { 'Retry-After': 'Wed, 21 Oct 2015 07:28:00 GMT' },
    });
    const unavailable = await client.request('GET', '/budget').catch((error) => error);
    assert.deepEqual(
      [unavailable.code, unavailable.status, 'retryAfterMs' in unavailable],
      ['transfer_unavailable', 503, false],
    );
  });

  test('answers over their caps or of the wrong length fail', async () => {
    const sealed = await sealFile(patternBytes(10));
    await uploadSealed(client.request, sealed);
    relay.server.fault({ path: '/api/transfers/budget', declaredLength: 8_388_609 });
    await assert.rejects(client.request('GET', '/budget'), fails('transfer_response_too_large'));

    const chunkPath = `/${sealed.shape.id}/chunks/0`;
    relay.server.fault({
      path: `/api/transfers${chunkPath}`,
      rewrite: (reply) => ({ ...reply, body: reply.body.subarray(1) }),
    });
    await assert.rejects(
      client.request('GET', chunkPath, undefined, { binary: true, expectedBytes: 42 }),
      fails('invalid_transfer_chunk'),
    );
    await assert.rejects(
      client.request('GET', chunkPath, undefined, { binary: true, expectedBytes: 41 }),
      fails('transfer_response_too_large'),
    );
    // Without a Content-Length an overlong chunk is only a wrong length: the cap is the chunk
    // envelope's, not the length this request expected.
    for (const [expectedBytes, code] of [
      [41, 'invalid_transfer_chunk'],
      [32, 'invalid_transfer_chunk'],
      [43, 'invalid_transfer_chunk'],
    ]) {
      relay.server.fault({ path: `/api/transfers${chunkPath}`, chunked: true });
      await assert.rejects(
        client.request('GET', chunkPath, undefined, { binary: true, expectedBytes }),
        fails(code),
        String(expectedBytes),
      );
    }
    relay.server.fault({ path: `/api/transfers${chunkPath}`, chunked: true });
    const exact = await client.request('GET', chunkPath, undefined, {
      binary: true,
      expectedBytes: 42,
    });
    assert.equal(exact.length, 42);
    relay.server.fault({
      path: `/api/transfers${chunkPath}`,
      chunked: true,
      rewrite: (reply) => ({ ...reply, body: Buffer.alloc(8_388_641) }),
    });
    await assert.rejects(
      client.request('GET', chunkPath, undefined, { binary: true, expectedBytes: 42 }),
      fails('transfer_response_too_large'),
    );
    relay.server.fault({ path: '/api/transfers/budget', malformed: true });
    await assert.rejects(client.request('GET', '/budget'), fails('invalid_transfer_response'));
    relay.server.fault({ path: '/api/transfers/budget', drop: true });
    await assert.rejects(client.request('GET', '/budget'), fails('transfer_network_error'));
  });

  test('bad arguments fail before any request', async () => {
    const before = relay.server.log.length;
    for (const path of ['budget', '/a/../b', '/a#b', 5]) {
      await assert.rejects(client.request('GET', path), fails('invalid_transfer'));
    }
    for (const options of [
      { expectedBytes: 40 },
      { binary: true, expectedBytes: 31 },
      { binary: true, expectedBytes: 8_388_641 },
    ]) {
      await assert.rejects(
        client.request('GET', '/budget', undefined, options),
        fails('invalid_transfer_chunk'),
      );
    }
    assert.equal(relay.server.log.length, before);
  });

  test('aborts: an aborted signal fails with its reason, a stopped request and a timeout are interruptions', async () => {
    const reason = new Error('the caller stopped');
    await assert.rejects(
      client.request('GET', '/budget', undefined, { signal: AbortSignal.abort(reason) }),
      (error) => error === reason,
    );

    const held = relay.server.hold({ path: '/api/transfers/budget' });
    const controller = new AbortController();
    const running = client.request('GET', '/budget', undefined, { signal: controller.signal });
    await held.arrival;
    controller.abort(reason);
    await assert.rejects(running, fails('transfer_interrupted'));
    held.release();

    const quick = createTransferClient({ config: relay.config, metadataTimeoutMs: 50 });
    const stalled = relay.server.hold({ path: '/api/transfers/budget' });
    await assert.rejects(quick.request('GET', '/budget'), fails('transfer_interrupted'));
    stalled.release();
  });

  test('listing follows the cursor, opens every item and refuses a repeated cursor', async () => {
    const { server } = relay;
    const fresh = await startRelay({
      knobs: {
        relayPresence: {
          version: 1,
          hostKind: 'mac-mini',
          state: 'unknown',
          lastSeenAt: null,
          leaseUntil: null,
          extra: 1,
        },
      },
    });
    try {
      const request = createTransferClient({ config: fresh.config }).request;
      const ids = [];
      for (let i = 0; i < 205; i += 1) {
        const sealed = await sealFile(patternBytes(3, i + 1), {
          kind: i % 2 ? 'recording' : 'transfer',
        });
        await request('POST', '', sealed.descriptor);
        ids.push(sealed.shape.id);
      }
      const items = await listRemoteTransfers({ config: fresh.config, now: () => 42 });
      assert.deepEqual(
        items.map((item) => item.id),
        ids,
      );
      assert.equal(fresh.server.requestsTo('/api/transfers', 'GET').length, 3);
      assert.ok(
        items.every(
          (item) => item.observedAt === 42 && Number.isSafeInteger(item.observedServerTime),
        ),
      );
      assert.deepEqual(items[1].processorPresence, {
        version: 1,
        hostKind: 'mac-mini',
        state: 'unknown',
        lastSeenAt: null,
        leaseUntil: null,
      });
      assert.equal(items[0].processorPresence, undefined);
      const recordings = await listRemoteTransfers({ config: fresh.config, kind: 'recording' });
      assert.equal(recordings.length, 102);

      // The third page names the first page's cursor again.
      let firstCursor;
      fresh.server.fault({
        path: '/api/transfers',
        method: 'GET',
        rewrite: (reply) => ((firstCursor = reply.body.nextAfter), reply),
      });
      fresh.server.fault({ path: '/api/transfers', method: 'GET', rewrite: (reply) => reply });
      fresh.server.fault({
        path: '/api/transfers',
        method: 'GET',
        rewrite: (reply) => ({ ...reply, body: { ...reply.body, nextAfter: firstCursor } }),
      });
      await assert.rejects(
        listRemoteTransfers({ config: fresh.config }),
        fails('invalid_transfer_response'),
      );
      fresh.server.fault({
        path: '/api/transfers',
        method: 'GET',
        rewrite: (reply) => ({
          ...reply,
          body: { ...reply.body, items: new Array(101).fill(reply.body.items[0]) },
        }),
      });
      await assert.rejects(
        listRemoteTransfers({ config: fresh.config }),
        fails('invalid_transfer_response'),
      );
      await assert.rejects(
        listRemoteTransfers({ config: fresh.config, kind: 'photo' }),
        fails('invalid_transfer'),
      );
    } finally {
      await fresh.server.close();
    }
    assert.ok(server);
  });

  test('an item under another vault key fails to open before its status is looked at', async () => {
    const sealed = await sealFile(patternBytes(5));
    await client.request('POST', '', sealed.descriptor);
    const { item } = await client.request('GET', `/${sealed.shape.id}`);
    const otherKey = 'twk1.' + 'B'.repeat(43);
    await assert.rejects(
      openTransferItem({ ...item, status: 'weird' }, otherKey),
      fails('transfer_decryption_failed'),
    );
    await assert.rejects(
      openTransferItem({ ...item, status: 'weird' }, KEY),
      fails('invalid_transfer_response'),
    );
    const normalized = await openTransferItem(
      {
        ...item,
        noteId: '',
        errorCode: 0,
        controlState: 'odd',
        controlRevision: -1,
        phase: 'x',
        progress: 101,
        progressTotal: 1.5,
        keep: 'yes',
      },
      KEY,
    );
    assert.deepEqual(
      [
        normalized.noteId,
        normalized.errorCode,
        normalized.controlState,
        normalized.controlRevision,
        normalized.phase,
        normalized.progress,
        normalized.progressTotal,
        normalized.keep,
      ],
      [null, null, 'active', 0, null, null, null, false],
    );
  });

  test('dedup lookup: a receipt, none, or an unavailable feature', async () => {
    const token = 'twrd1.' + 'a'.repeat(43);
    const sealed = await sealFile(patternBytes(5), { kind: 'recording' });
    await client.request('POST', '', { ...sealed.descriptor, dedupToken: token });
    const receipt = await lookupRecordingDedup({ dedupToken: token, config: relay.config });
    assert.deepEqual(receipt, {
      id: sealed.shape.id,
      status: 'uploading',
      processingStatus: 'pending',
      noteId: null,
      noteDeleted: false,
    });
    assert.equal(
      await lookupRecordingDedup({ dedupToken: 'twrd1.' + 'b'.repeat(43), config: relay.config }),
      null,
    );
    await assert.rejects(
      lookupRecordingDedup({ dedupToken: 'twrd1.short', config: relay.config }),
      fails('invalid_recording_dedup_token'),
    );
    const path = '/api/transfers/recording-dedup/lookup';
    relay.server.fault({ path, status: 404 });
    await assert.rejects(
      lookupRecordingDedup({ dedupToken: token, config: relay.config }),
      fails('recording_dedup_unavailable', 503),
    );
    relay.server.fault({ path, rewrite: (reply) => ({ ...reply, body: { dedupVersion: 1 } }) });
    await assert.rejects(
      lookupRecordingDedup({ dedupToken: token, config: relay.config }),
      fails('recording_dedup_unavailable'),
    );
    relay.server.fault({
      path,
      rewrite: (reply) => ({
        ...reply,
        body: { dedupVersion: 1, receipt: { ...reply.body.receipt, noteId: undefined } },
      }),
    });
    await assert.rejects(
      lookupRecordingDedup({ dedupToken: token, config: relay.config }),
      fails('invalid_transfer_response'),
    );
    relay.server.fault({ path, status: 401 });
    await assert.rejects(
      lookupRecordingDedup({ dedupToken: token, config: relay.config }),
      fails('transfer_http_401'),
    );
  });

  test('processing controls of a ready recording', async () => {
    const sealed = await sealFile(patternBytes(5), { kind: 'recording' });
    const { item } = await uploadSealed(client.request, sealed);
    const opened = await openTransferItem(item, KEY);
    const requestId = '11111111-2222-4333-8444-555555555555';
    const cancelled = await controlRecordingProcessing({
      item: opened,
      action: 'cancel',
      requestId,
      config: relay.config,
      now: () => 7,
    });
    assert.deepEqual(
      [cancelled.controlState, cancelled.controlRevision, cancelled.observedAt],
      ['cancelled', 1, 7],
    );
    await assert.rejects(
      controlRecordingProcessing({
        item: opened,
        action: 'retry',
        requestId: '11111111-2222-4333-8444-555555555556',
        config: relay.config,
      }),
      fails('control_revision_mismatch', 409),
    );
    await assert.rejects(
      controlRecordingProcessing({
        item: { ...opened, processingVersion: 1 },
        action: 'retry',
        requestId,
        config: relay.config,
      }),
      fails('recording_controls_unavailable'),
    );
    const deleted = await controlRecordingProcessing({
      item: cancelled,
      action: 'delete',
      requestId: '11111111-2222-4333-8444-555555555558',
      config: relay.config,
    });
    assert.deepEqual(
      [deleted.status, deleted.controlState, deleted.metadata],
      ['deleted', 'deleted', cancelled.metadata],
    );

    // A deletion receipt that does not say the processing is deleted is refused.
    const other = await openTransferItem(
      (await uploadSealed(client.request, await sealFile(patternBytes(6), { kind: 'recording' })))
        .item,
      KEY,
    );
    relay.server.fault({
      path: `/api/transfers/${other.id}/processing/delete`,
      rewrite: (reply) => ({
        ...reply,
        body: { ...reply.body, item: { ...reply.body.item, controlState: 'active' } },
      }),
    });
    await assert.rejects(
      controlRecordingProcessing({
        item: other,
        action: 'delete',
        requestId: '11111111-2222-4333-8444-555555555557',
        config: relay.config,
      }),
      fails('invalid_transfer_response'),
    );
  });
});

test('the server clock estimate', () => {
  assert.equal(estimateServerNow({ observedServerTime: 1000, observedAt: 400 }, 500), 1100);
  assert.equal(estimateServerNow({ observedServerTime: 1000 }, 500), 500);
  assert.equal(estimateServerNow(null, 500), 500);
});

test('listing follows at most 100 cursors', async () => {
  const config = { serverUrl: 'https://relay.example', serverToken: 't', vaultKey: KEY };
  const cursor = (n) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;
  const pagesOf = (cursors) => {
    let page = 0;
    return async () => {
      const nextAfter = page < cursors ? cursor(page) : null;
      page += 1;
      return new Response(JSON.stringify({ items: [], nextAfter, serverTime: 1 }), {
        headers: { 'Content-Type': 'application/json' },
      });
    };
  };
  assert.deepEqual(await listRemoteTransfers({ config, fetchImpl: pagesOf(100) }), []);
  await assert.rejects(
    listRemoteTransfers({ config, fetchImpl: pagesOf(101) }),
    (error) => error.code === 'invalid_transfer_response' && error.message === '文件列表分页异常',
  );
});
