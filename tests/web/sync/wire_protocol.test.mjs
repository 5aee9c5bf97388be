// The wire protocol on its own: size accounting, batching, the transport rules of the request
// and opening remote notes.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { encryptNoteBody } from '../../../web/src/vault/note_envelope.js';
import {
  SYNC_LIMITS,
  buildSyncBatch,
  estimateSealedBodySize,
  openRemoteNote,
  postSync,
  syncEndpoint,
  utf8ByteLength,
} from '../../../web/src/sync/wire_protocol.js';
import { VAULT_KEY } from './support/devices.mjs';

const HEADER = {
  protocolVersion: 1,
  vaultId: 'twv1.Yw3NKWbEM2aRElRIu7JbT_QS',
  deviceId: 'device-a',
  cursor: 0,
};

function operation(index, body = `note ${index}`, fields = {}) {
  return {
    opId: `op-${index}`,
    noteId: `note-${index}`,
    baseRevision: 0,
    baseBody: 'a base that must stay here',
    body,
    createdAt: 1000 + index,
    updatedAt: 2000 + index,
    deletedAt: null,
    pinned: false,
    ...fields,
  };
}

// A body of exactly `bytes` UTF-8 bytes, with multi-byte characters in it.
const bodyOfBytes = (bytes) => '中文😀' + 'x'.repeat(bytes - 12) + 'é';

const requestBytes = (batch) =>
  Buffer.byteLength(JSON.stringify({ ...HEADER, operations: batch.wireOperations }));

describe('estimateSealedBodySize', () => {
  test('equals the length of the envelope the vault seals', async () => {
    for (const body of [
      '',
      'a',
      'ab',
      'abc',
      '中文',
      '😀 ok',
      bodyOfBytes(1000),
      'lone \uD800 surrogate',
      'x'.repeat(4097),
    ]) {
      const envelope = await encryptNoteBody(body, 'note-1', VAULT_KEY);
      assert.equal(
        estimateSealedBodySize(body),
        envelope.length,
        JSON.stringify(body.slice(0, 20)),
      );
      assert.equal(utf8ByteLength(body), new TextEncoder().encode(body).length);
    }
    assert.equal(estimateSealedBodySize(''), 43);
    assert.equal(estimateSealedBodySize('x'.repeat(1000)), 1376);
  });

  test('allows 1,124,968 bytes and refuses one byte more', () => {
    assert.equal(estimateSealedBodySize(bodyOfBytes(1_124_968)), 1_500_000);
    assert.throws(() => estimateSealedBodySize(bodyOfBytes(1_124_969)), {
      name: 'SyncPayloadError',
      code: 'payload_too_large',
      message: '这篇笔记的正文过长，超过现有同步服务的单篇容量，请拆分笔记',
    });
  });

  test('refuses a body that is not text', () => {
    assert.throws(() => estimateSealedBodySize(null), {
      name: 'TypeError',
      message: '笔记正文必须是字符串',
    });
  });
});

describe('buildSyncBatch', () => {
  test('admits 500 of 600 operations, in outbox order', async () => {
    const pending = Array.from({ length: 600 }, (_, index) => operation(index));
    const batch = await buildSyncBatch(pending, VAULT_KEY, HEADER);
    assert.equal(batch.operations.length, 500);
    assert.deepEqual(
      batch.wireOperations.map((wire) => wire.opId),
      pending.slice(0, 500).map((op) => op.opId),
    );
    assert.deepEqual(batch.blocked, []);
  });

  test('wire operations carry the sealed body, keys in order, and no base body', async () => {
    const batch = await buildSyncBatch(
      [operation(1, 'secret text', { pinned: true })],
      VAULT_KEY,
      HEADER,
    );
    const [wire] = batch.wireOperations;
    assert.deepEqual(Object.keys(wire), [
      'opId',
      'noteId',
      'baseRevision',
      'body',
      'createdAt',
      'updatedAt',
      'deletedAt',
      'pinned',
    ]);
    assert.match(wire.body, /^tw1\./);
    const text = JSON.stringify(batch.wireOperations);
    assert.ok(
      !text.includes('secret text') && !text.includes('baseBody') && !text.includes('a base that'),
    );
  });

  test('fills the request to exactly 2,000,000 bytes and not one byte more', async () => {
    const first = operation(1, bodyOfBytes(1_000_000));
    const probe = await buildSyncBatch([first], VAULT_KEY, HEADER);
    // The second operation's cost is its stub, its envelope and a comma; give it the room left.
    const stubBytes = Buffer.byteLength(
      JSON.stringify({
        ...probe.wireOperations[0],
        opId: 'op-2',
        noteId: 'note-2',
        body: '',
        createdAt: 1002,
        updatedAt: 2002,
      }),
    );
    const room = SYNC_LIMITS.requestBytes - requestBytes(probe) - 1 - stubBytes;
    // Largest body whose envelope fits the room: envelope = 21 + ceil((b + 16) * 4 / 3).
    const fitting = Math.floor(((room - 21) * 3) / 4) - 16;
    assert.equal(21 + Math.ceil(((fitting + 16) * 4) / 3), room, 'the room is reachable exactly');

    const exact = await buildSyncBatch(
      [first, operation(2, 'y'.repeat(fitting))],
      VAULT_KEY,
      HEADER,
    );
    assert.equal(exact.operations.length, 2);
    assert.equal(requestBytes(exact), 2_000_000);

    const over = await buildSyncBatch(
      [first, operation(2, 'y'.repeat(fitting + 1)), operation(3, 'small')],
      VAULT_KEY,
      HEADER,
    );
    assert.deepEqual(
      over.operations.map((op) => op.opId),
      ['op-1'],
      'a smaller one after it is not tried',
    );
  });

  test('blocks an oversized body and lets the others travel', async () => {
    const pending = [
      operation(1),
      operation(2, bodyOfBytes(1_124_969)),
      operation(3, bodyOfBytes(1_124_968)),
    ];
    const batch = await buildSyncBatch(pending, VAULT_KEY, HEADER);
    assert.deepEqual(
      batch.operations.map((op) => op.opId),
      ['op-1', 'op-3'],
    );
    assert.deepEqual(batch.blocked, [
      { noteId: 'note-2', opId: 'op-2', code: 'payload_too_large' },
    ]);
  });

  test('with every operation blocked the batch is empty, not an error', async () => {
    const batch = await buildSyncBatch([operation(1, bodyOfBytes(1_200_000))], VAULT_KEY, HEADER);
    assert.deepEqual(batch.wireOperations, []);
    assert.equal(batch.blocked.length, 1);
  });

  test('fails when pending operations exist and none fits the request', async () => {
    const huge = operation(1, 'small', { noteId: 'n'.repeat(2_000_000) });
    await assert.rejects(buildSyncBatch([huge], VAULT_KEY, HEADER), {
      name: 'SyncPayloadError',
      message: '这篇笔记超过单次同步请求容量，本地待同步内容已保留',
    });
  });
});

describe('syncEndpoint', () => {
  const cases = [
    ['https://sync.tarnwick.example', 'https://sync.tarnwick.example/api/sync'],
    ['https://sync.tarnwick.example/base///', 'https://sync.tarnwick.example/base/api/sync'],
    ['http://127.0.0.1:8080/', 'http://127.0.0.1:8080/api/sync'],
    ['http://127.9.8.7', 'http://127.9.8.7/api/sync'],
    ['http://LOCALHOST:3000', 'http://LOCALHOST:3000/api/sync'],
    ['http://[::1]:9000', 'http://[::1]:9000/api/sync'],
    ['  https://sync.tarnwick.example/ \n', 'https://sync.tarnwick.example/api/sync'],
    ['', '/api/sync'],
    ['   ', '/api/sync'],
  ];
  for (const [address, expected] of cases) {
    test(`${JSON.stringify(address)} posts to ${expected}`, () =>
      assert.equal(syncEndpoint(address), expected));
  }
  for (const address of [
    'http://sync.tarnwick.example',
    'http://127.0.0.1.example',
    'ftp://127.0.0.1',
    'sync.tarnwick.example',
  ]) {
    test(`refuses ${address}`, () =>
      assert.throws(() => syncEndpoint(address), {
        name: 'SyncConfigurationError',
        code: 'insecure_sync_url',
      }));
  }
});

describe('postSync', () => {
  /** A fetch double that answers `reply` and keeps what it was asked. */
  function fetchAnswering(reply) {
    const calls = [];
    return {
      calls,
      fetch: async (url, init) => {
        calls.push({ url, init });
        return typeof reply === 'function' ? reply(init) : reply;
      },
    };
  }

  test('sends the options as given, refuses redirects and answers the parsed reply', async () => {
    const double = fetchAnswering(new Response('{"cursor":7}', { status: 200 }));
    const options = { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' };
    assert.deepEqual(await postSync(double, 'https://s.example/api/sync', options), { cursor: 7 });
    const [{ init }] = double.calls;
    assert.equal(init.redirect, 'error');
    assert.deepEqual(init.headers, options.headers);
    assert.equal(init.credentials, undefined);
    assert.equal(init.cache, undefined);
  });

  const errorCases = [
    [
      '500 with a body that is not JSON',
      new Response('<html>oops', { status: 500 }),
      { name: 'Error', message: 'Sync failed (500)' },
    ],
    [
      'an error text',
      Response.json({ error: '服务维护中', code: 'maintenance' }, { status: 503 }),
      { message: '服务维护中' },
    ],
    [
      'an empty error text',
      Response.json({ error: '', code: 'x' }, { status: 502 }),
      { message: 'Sync failed (502)' },
    ],
    [
      'vault_key_mismatch',
      Response.json(
        { error: '密钥与服务器记录不一致', code: 'vault_key_mismatch' },
        { status: 409 },
      ),
      {
        name: 'SyncEncryptionError',
        code: 'vault_key_mismatch',
        message: '密钥与服务器记录不一致',
      },
    ],
    [
      'vault_key_mismatch with a long text: cut to 240 units',
      Response.json({ error: '钥'.repeat(1000), code: 'vault_key_mismatch' }, { status: 409 }),
      { name: 'SyncEncryptionError', message: '钥'.repeat(239) + '…' },
    ],
    [
      'vault_key_mismatch without a text',
      Response.json({ code: 'vault_key_mismatch' }, { status: 409 }),
      { message: '端到端加密密钥与同步服务记录的保险库不一致，请检查密钥' },
    ],
    [
      'vault_key_mismatch with a text that is not text',
      Response.json({ error: { html: '<b>x</b>' }, code: 'vault_key_mismatch' }, { status: 409 }),
      { message: '端到端加密密钥与同步服务记录的保险库不一致，请检查密钥' },
    ],
    [
      'a 2xx body that is not JSON',
      new Response('not json', { status: 200 }),
      { name: 'SyntaxError' },
    ],
  ];
  for (const [name, response, expected] of errorCases) {
    test(`fails on ${name}`, async () => {
      await assert.rejects(postSync(fetchAnswering(response), '/api/sync', {}), expected);
    });
  }

  test('times out after 30 s, aborts the request and clears its timer', async () => {
    const timers = [];
    const cleared = [];
    const timing = {
      setTimeout: (callback, ms) => timers.push({ callback, ms }) - 1,
      clearTimeout: (handle) => cleared.push(handle),
    };
    let signal;
    const hanging = {
      fetch: (url, init) =>
        new Promise((resolve, reject) => {
          signal = init.signal;
          signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
        }),
    };
    const exchange = postSync(hanging, '/api/sync', {}, timing);
    assert.equal(timers[0].ms, 30_000);
    timers[0].callback();
    await assert.rejects(exchange, {
      name: 'SyncTimeoutError',
      code: 'sync_timeout',
      message: '同步请求超时，本地修改和待同步队列已保留，请稍后重试',
    });
    assert.ok(signal.aborted);
    assert.deepEqual(cleared, [0]);
  });

  test('a time-out while the reply body is read is a time-out too', async () => {
    let fire;
    const timing = { setTimeout: (callback) => (fire = callback), clearTimeout: () => {} };
    const stalled = {
      fetch: async (url, init) =>
        new Response(
          new ReadableStream({
            start(controller) {
              controller.enqueue(new TextEncoder().encode('{"cur'));
              init.signal.addEventListener('abort', () =>
                controller.error(new DOMException('aborted', 'AbortError')),
              );
            },
          }),
          { status: 200 },
        ),
    };
    const exchange = postSync(stalled, '/api/sync', {}, timing);
    await new Promise((resolve) => setImmediate(resolve));
    fire();
    await assert.rejects(exchange, { name: 'SyncTimeoutError' });
  });
});

describe('openRemoteNote', () => {
  async function remote(fields = {}) {
    return {
      id: 'note-1',
      body: await encryptNoteBody(fields.plain ?? 'remote text', 'note-1', VAULT_KEY),
      createdAt: 10,
      updatedAt: 20,
      deletedAt: null,
      pinned: true,
      revision: 4,
      deviceId: 'device-b',
      opId: 'op-b',
      ...fields,
    };
  }

  test('gives the local note with its source', async () => {
    const note = await openRemoteNote(await remote(), VAULT_KEY);
    assert.deepEqual(note, {
      id: 'note-1',
      body: 'remote text',
      createdAt: 10,
      updatedAt: 20,
      deletedAt: null,
      pinned: true,
      serverRevision: 4,
      syncedBody: 'remote text',
      sourceDeviceId: 'device-b',
      sourceOpId: 'op-b',
    });
  });

  test('refuses an envelope sealed for another note', async () => {
    const moved = await remote({ body: await encryptNoteBody('x', 'note-2', VAULT_KEY) });
    await assert.rejects(openRemoteNote(moved, VAULT_KEY), {
      name: 'SyncEncryptionError',
      code: 'decryption_failed',
    });
  });

  test('refuses times a Date cannot hold, and keeps every time it can', async () => {
    const refused = [
      ['updatedAt past the last date', { updatedAt: 9e15 }],
      ['createdAt before the first date', { createdAt: -8.64e15 - 1 }],
      ['deletedAt that is not finite', { deletedAt: Infinity }],
      ['updatedAt as text', { updatedAt: '2024-06-01' }],
      ['no createdAt', { createdAt: undefined }],
    ];
    for (const [name, fields] of refused) {
      await assert.rejects(openRemoteNote(await remote(fields), VAULT_KEY), {
        name: 'SyncEncryptionError',
        code: 'invalid_remote_time',
        message: '云端笔记的时间无法识别，未写入本地笔记',
      }, name);
    }
    const held = { createdAt: -8.64e15, updatedAt: 8.64e15, deletedAt: 0 };
    const note = await openRemoteNote(await remote(held), VAULT_KEY);
    assert.deepEqual([note.createdAt, note.updatedAt, note.deletedAt], [-8.64e15, 8.64e15, 0]);
  });

  describe('a purged note', () => {
    const purged = async (fields = {}) =>
      remote({
        plain: '',
        deletedAt: 30,
        pinned: false,
        purgedAt: 40,
        purgeProof: 'twp1.proof',
        ...fields,
      });
    const proofFor = (receipt) => ({
      opId: receipt.opId,
      expectedRevision: receipt.revision - 1,
      expectedDeletedAt: receipt.deletedAt,
      emptyBody: receipt.body,
    });

    test('opens when its proof names this receipt', async () => {
      const receipt = await purged();
      const note = await openRemoteNote(receipt, VAULT_KEY, {
        openPurgeProof: async () => proofFor(receipt),
      });
      assert.equal(note.purgedAt, 40);
      assert.equal(note.body, '');
    });

    test('is refused with a purge time a Date cannot hold', async () => {
      const receipt = await purged({ purgedAt: 9e15 });
      const options = { openPurgeProof: async () => proofFor(receipt) };
      await assert.rejects(openRemoteNote(receipt, VAULT_KEY, options), {
        code: 'invalid_remote_time',
      });
    });

    test('is refused without a way to open its proof', async () => {
      await assert.rejects(openRemoteNote(await purged(), VAULT_KEY), {
        code: 'invalid_purge_proof',
      });
    });

    const refusals = [
      [
        'a body that is not empty',
        { plain: 'left over' },
        'invalid_purge_receipt',
        (proof) => proof,
      ],
      ['a pinned tombstone', { pinned: true }, 'invalid_purge_receipt', (proof) => proof],
      [
        'a proof for another revision',
        {},
        'invalid_purge_proof',
        (proof) => ({ ...proof, expectedRevision: proof.expectedRevision + 1 }),
      ],
      [
        'a proof for another operation',
        {},
        'invalid_purge_proof',
        (proof) => ({ ...proof, opId: 'other' }),
      ],
    ];
    for (const [name, fields, code, spoil] of refusals) {
      test(`is refused with ${name}`, async () => {
        const receipt = await purged(fields);
        const options = { openPurgeProof: async () => spoil(proofFor(receipt)) };
        await assert.rejects(openRemoteNote(receipt, VAULT_KEY, options), {
          name: 'SyncEncryptionError',
          code,
        });
      });
    }
  });
});
