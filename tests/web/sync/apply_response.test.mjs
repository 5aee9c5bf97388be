// One sync exchange against the loopback test server: batching as the server sees it, the
// failures that must leave the outbox and the cursor as they were, acknowledgement, and the
// checks of the configuration and the address.

import assert from 'node:assert/strict';
import { after, afterEach, beforeEach, describe, test } from 'node:test';
import { remoteNote } from '../../server/sync_routes.mjs';
import { startTestServer } from '../../server/test_server.mjs';
import { runSync } from '../../../web/src/sync/apply_response.js';
import { encryptNoteBody } from '../../../web/src/vault/note_envelope.js';
import { vaultIdForKey } from '../../../web/src/vault/vault_key.js';
import { OTHER_VAULT_KEY, VAULT_KEY, createDevice, syncRequests } from './support/devices.mjs';

const TOKEN = 'token-of-this-test';
let server;
let device;

beforeEach(async () => {
  server = await startTestServer({ tokens: [TOKEN] });
  device = await createDevice({ deviceId: 'device-a', serverUrl: server.url, token: TOKEN });
});
afterEach(() => server.close());

const bodyOfBytes = (bytes, letter = 'x') => letter.repeat(bytes);
const opIds = async () => (await device.pending()).map((op) => op.opId).sort();

describe('batches', () => {
  test('600 pending operations travel as 500, then 100', async () => {
    for (let index = 0; index < 600; index += 1)
      await device.write(`note-${index}`, `small ${index}`);
    const first = await device.sync();
    assert.deepEqual([first.pushed, first.pending], [500, 100]);
    const second = await device.sync();
    assert.deepEqual([second.pushed, second.pending], [100, 0]);
    assert.deepEqual(
      syncRequests(server).map((request) => request.operations.length),
      [500, 100],
    );
  });

  test('a body at the size limit travels; one byte over is blocked and the rest still travel', async () => {
    await device.write('small', 'small');
    await device.write('at-limit', bodyOfBytes(1_124_968));
    await device.write('over', bodyOfBytes(1_124_969));
    const result = await device.sync();
    const [request] = syncRequests(server);
    assert.deepEqual(request.operations.map((op) => op.noteId).sort(), ['at-limit', 'small']);
    const over = (await device.pending())[0];
    assert.deepEqual(result.blocked, [
      { noteId: 'over', opId: over.opId, code: 'payload_too_large' },
    ]);
    assert.deepEqual([result.blockedCount, result.pending], [1, 1]);
    assert.ok(server.requestsTo('/api/sync')[0].body.length <= 2_000_000);
  });

  test('with every operation blocked the request still goes out, empty, and pulls changes', async () => {
    const other = await createDevice({ deviceId: 'device-b', serverUrl: server.url, token: TOKEN });
    await other.write('from-b', 'hello from b');
    await other.sync();
    await device.write('over', bodyOfBytes(1_200_000));
    const result = await device.sync();
    assert.deepEqual(syncRequests(server)[1].operations, []);
    assert.deepEqual([result.pulled, result.blockedCount], [1, 1]);
    assert.equal((await device.note('from-b')).body, 'hello from b');
  });

  test('no request carries a plaintext body or a base body', async () => {
    await device.write('n', 'PLAINTEXT-ONE');
    await device.sync();
    await device.write('n', 'PLAINTEXT-TWO');
    assert.equal((await device.pending())[0].baseBody, 'PLAINTEXT-ONE');
    await device.sync();
    const sent = server.requestsTo('/api/sync').map((entry) => entry.text);
    assert.equal(sent.length, 2);
    for (const text of sent) {
      assert.ok(!text.includes('PLAINTEXT') && !text.includes('baseBody'), text.slice(0, 200));
      for (const op of JSON.parse(text).operations) assert.match(op.body, /^tw1\./);
    }
    assert.equal(server.requestsTo('/api/sync')[0].headers.authorization, 'Bearer ' + TOKEN);
  });
});

describe('a failed exchange leaves the outbox and the cursor as they were', () => {
  const faults = [
    [
      'a 500 reply that is not JSON',
      () => server.fault({ status: 500, body: '<h1>Internal error</h1>' }),
      { message: 'Sync failed (500)' },
    ],
    [
      'a 200 reply that is not JSON',
      () => server.fault({ malformed: true }),
      { name: 'SyntaxError' },
    ],
    ['a dropped connection', () => server.fault({ drop: true }), { name: 'TypeError' }],
    [
      'a reply held past the time-out',
      () => {
        // The time-out fires once the server holds the applied change, never by the clock, so
        // the retry always meets a change the server already has.
        const held = server.hold();
        return { setTimeout: (fire) => held.arrival.then(fire), clearTimeout: () => {} };
      },
      { name: 'SyncTimeoutError', code: 'sync_timeout' },
    ],
  ];
  for (const [name, inject, expected] of faults) {
    test(name, async () => {
      await device.write('first', 'synced before');
      await device.sync();
      const cursor = await device.cursor();
      await device.write('second', 'pending');
      const before = await opIds();

      const timing = inject() ?? {};
      await assert.rejects(device.sync({ timing }), expected);
      assert.deepEqual(await opIds(), before);
      assert.equal(await device.cursor(), cursor);

      // The next exchange sends the same operation again; the server applies it once.
      const retry = await device.sync();
      assert.equal(retry.pending, 0);
      const sentAgain = syncRequests(server)
        .at(-1)
        .operations.map((op) => op.opId);
      assert.deepEqual(sentAgain, before);
      const vault = server.vault(await vaultIdForKey(VAULT_KEY));
      assert.equal(vault.notes.get('second').revision, 1);
    });
  }

  test('a vault key the server does not know under this token', async () => {
    await device.write('first', 'synced');
    await device.sync();
    const intruder = await createDevice({
      deviceId: 'device-c',
      serverUrl: server.url,
      token: TOKEN,
      vaultKey: OTHER_VAULT_KEY,
    });
    await intruder.write('n', 'other vault');
    const before = (await intruder.pending()).map((op) => op.opId);
    await assert.rejects(intruder.sync(), {
      name: 'SyncEncryptionError',
      code: 'vault_key_mismatch',
    });
    assert.deepEqual(
      (await intruder.pending()).map((op) => op.opId),
      before,
    );
    assert.equal(await intruder.cursor(), 0);
  });

  const unopenable = [
    ['an envelope sealed for another note', 'decryption_failed', async (stored) => {
      stored.body = await encryptNoteBody('moved here', 'n1', VAULT_KEY);
    }],
    ['a time a Date cannot hold', 'invalid_remote_time', async (stored) => {
      stored.updatedAt = 9e15;
    }],
  ];
  for (const [name, code, spoil] of unopenable) {
    test(`a change that does not open (${name}) stops the exchange: earlier changes stay, the cursor does not move`, async () => {
      const other = await createDevice({ deviceId: 'device-b', serverUrl: server.url, token: TOKEN });
      for (const id of ['n1', 'n2', 'n3']) await other.write(id, `text of ${id}`);
      await other.sync();
      const stored = server.vault(await vaultIdForKey(VAULT_KEY)).notes.get('n2');
      const intact = { ...stored };
      await spoil(stored);

      await assert.rejects(device.sync(), { name: 'SyncEncryptionError', code });
      assert.equal((await device.note('n1')).body, 'text of n1');
      assert.equal(await device.note('n2'), undefined);
      assert.equal(await device.note('n3'), undefined);
      assert.equal(await device.cursor(), 0);

      Object.assign(stored, intact);
      const result = await device.sync();
      assert.equal(result.pulled, 3);
      assert.deepEqual((await device.store.getAllNotes()).map((note) => note.body).sort(), [
        'text of n1',
        'text of n2',
        'text of n3',
      ]);
      assert.equal((await device.note('n2')).updatedAt, intact.updatedAt);
    });
  }
});

describe('a reply the device must not apply as it stands', () => {
  test('a conflict without the operation it refused fails the exchange before any write', async () => {
    await device.write('mine', 'pending here');
    const other = await createDevice({ deviceId: 'device-b', serverUrl: server.url, token: TOKEN });
    await other.write('theirs', 'from b');
    await other.sync();
    const before = await opIds();
    const spoilt = [
      [{ serverNote: null }],
      [null],
      [{ clientOperation: { noteId: 'mine' } }],
    ];
    for (const conflicts of spoilt) {
      server.fault({ path: '/api/sync', rewrite: (reply) => ({ ...reply, body: { ...reply.body, conflicts } }) });
      await assert.rejects(device.sync(), {
        name: 'SyncReplyError',
        code: 'invalid_sync_reply',
        message: '同步服务的回复格式不正确，本地修改和待同步队列已保留',
      }, JSON.stringify(conflicts));
      assert.equal(await device.note('theirs'), undefined);
      assert.deepEqual(await opIds(), before);
      assert.equal(await device.cursor(), 0);
    }
  });

  test('a refused operation this exchange did not send is checked like a change', async () => {
    const other = await createDevice({ deviceId: 'device-b', serverUrl: server.url, token: TOKEN });
    await other.write('theirs', 'from b');
    await other.sync();
    const serverNote = remoteNote(server.vault(await vaultIdForKey(VAULT_KEY)).notes.get('theirs'));
    const clientOperation = {
      opId: 'op-never-sent',
      noteId: 'theirs',
      baseRevision: 0,
      body: await encryptNoteBody('an old copy', 'theirs', VAULT_KEY),
      createdAt: 1,
      updatedAt: 9e15,
      deletedAt: null,
      pinned: false,
    };
    const conflicts = [{ clientOperation, serverNote }];
    server.fault({ path: '/api/sync', rewrite: (reply) => ({ ...reply, body: { ...reply.body, conflicts } }) });
    await assert.rejects(device.sync(), { name: 'SyncEncryptionError', code: 'invalid_remote_time' });
    assert.equal(await device.note('theirs'), undefined);
    assert.equal(await device.cursor(), 0);
  });
});

describe('acknowledgement', () => {
  test('an accepted operation whose echo never came is removed when the reply has no more', async () => {
    server.knobs.omitEchoes = true;
    await device.write('n', 'text');
    const result = await device.sync();
    assert.deepEqual([result.pushed, result.pulled, result.pending], [1, 0, 0]);
  });

  // The note's snapshot is read while the request travels, so the save lands after it.
  for (const [name, omitEchoes] of [
    ['its echo omitted', true],
    ['its echo returned', false],
  ]) {
    test(`an operation saved again while its exchange ran is left pending, ${name}`, async () => {
      server.knobs.omitEchoes = omitEchoes;
      await device.write('n', 'sent');
      let snapshotRead;
      const read = new Promise((resolve) => (snapshotRead = resolve));
      const adapter = {
        ...device.adapter,
        readNoteSnapshots: async (ids) => {
          const snapshots = await device.store.readNoteSnapshots(ids);
          snapshotRead();
          return snapshots;
        },
      };
      const held = server.hold();
      const exchange = runSync('device-a', adapter);
      await Promise.all([held.arrival, read]);
      await device.write('n', 'typed meanwhile');
      held.release();
      const result = await exchange;
      assert.equal(result.pending, 1);
      assert.equal((await device.pending())[0].body, 'typed meanwhile');
      assert.equal((await device.note('n')).body, 'typed meanwhile');
      if (omitEchoes) return;
      // Rebased on the echo, the save travels as the next revision.
      await device.sync();
      const vault = server.vault(await vaultIdForKey(VAULT_KEY));
      assert.equal(vault.notes.get('n').revision, 2);
      assert.deepEqual(await device.pending(), []);
    });
  }

  test('a reply with more keeps accepted operations pending but moves the cursor', async () => {
    const other = await createDevice({ deviceId: 'device-b', serverUrl: server.url, token: TOKEN });
    for (const id of ['b1', 'b2', 'b3']) await other.write(id, id);
    await other.sync();
    server.knobs.pageSize = 2;
    server.knobs.omitEchoes = true;
    await device.write('mine', 'mine');
    const result = await device.sync();
    assert.deepEqual([result.hasMore, result.pushed, result.pending], [true, 1, 1]);
    assert.equal(await device.cursor(), 2);
  });
});

describe('configuration', () => {
  test('a key stored with blanks around it syncs as its trimmed form', async () => {
    await device.store.setMeta('vaultKey', `  ${VAULT_KEY}\n`);
    await device.write('n', 'text');
    await device.sync();
    assert.equal(syncRequests(server)[0].vaultId, await vaultIdForKey(VAULT_KEY));
  });

  test('a malformed key ends the exchange before any request', async () => {
    await device.store.setMeta('vaultKey', 'twk1.short');
    await assert.rejects(device.sync(), { name: 'SyncEncryptionError', code: 'invalid_key' });
    assert.equal(server.log.length, 0);
  });

  const refused = [
    ['no vault key', { vaultKey: '' }, false, '尚未设置端到端加密密钥'],
    ['no server address inside the shell', { serverUrl: '' }, true, '尚未设置云端同步地址'],
  ];
  for (const [name, meta, insideShell, message] of refused) {
    test(`${name} is a configuration error`, async () => {
      for (const [key, value] of Object.entries(meta)) await device.store.setMeta(key, value);
      const adapter = {
        ...device.adapter,
        isNativeDatabase: () => insideShell,
        fetch: () => assert.fail('no request'),
        // Read beside the settings, the outbox's failure does not hide theirs.
        getOutboxPage: async () => {
          throw new Error('the outbox cannot be read');
        },
      };
      await assert.rejects(runSync('device-a', adapter), {
        name: 'SyncConfigurationError',
        message,
      });
    });
  }

  test('the outbox is read while the settings are', async () => {
    await device.write('n', 'text');
    let settingsRead;
    const settingsHeld = new Promise((resolve) => (settingsRead = resolve));
    let outboxAsked = false;
    const adapter = {
      ...device.adapter,
      getMeta: async (key, fallback) => {
        await settingsHeld;
        return device.store.getMeta(key, fallback);
      },
      getOutboxPage: (after, limit) => {
        outboxAsked = true;
        return device.store.getOutboxPage(after, limit);
      },
    };
    const exchange = runSync('device-a', adapter);
    await new Promise((resolve) => setImmediate(resolve));
    const askedBeforeSettings = outboxAsked;
    settingsRead();
    assert.equal((await exchange).pushed, 1);
    assert.ok(askedBeforeSettings, 'the outbox waited for the settings');
  });

  test('outside the shell an empty address posts to the page origin', async () => {
    await device.store.setMeta('serverUrl', '');
    const urls = [];
    const adapter = {
      ...device.adapter,
      fetch: async (url) => (urls.push(url), Response.json({})),
    };
    await runSync('device-a', adapter);
    assert.deepEqual(urls, ['/api/sync']);
  });

  test('an address that is neither https nor loopback http is refused before any request', async () => {
    await device.store.setMeta('serverUrl', 'http://sync.tarnwick.example');
    const adapter = { ...device.adapter, fetch: () => assert.fail('no request') };
    await assert.rejects(runSync('device-a', adapter), {
      name: 'SyncConfigurationError',
      code: 'insecure_sync_url',
    });
  });

  test('a redirect is refused: neither the body nor the token travels on', async () => {
    const elsewhere = await startTestServer();
    after(() => elsewhere.close());
    server.fault({ status: 307, headers: { Location: elsewhere.url + '/api/sync' } });
    await device.write('n', 'text');
    const before = await opIds();
    await assert.rejects(device.sync(), { name: 'TypeError' });
    assert.equal(elsewhere.log.length, 0);
    assert.deepEqual(await opIds(), before);
  });
});

describe('many notes in one exchange', () => {
  test('each pass reads the outbox only as far as the batch reaches', async () => {
    for (let index = 0; index < 1200; index += 1)
      await device.write(`note-${index}`, `small ${index}`);
    const rowsRead = [];
    const adapter = {
      ...device.adapter,
      getOutboxOperations: () => assert.fail('the whole outbox is not read'),
      getAllNotes: () => assert.fail('every note is not read'),
      getOutboxPage: async (after, limit) => {
        const page = await device.store.getOutboxPage(after, limit);
        rowsRead.push(page.operations.length);
        return page;
      },
    };
    const results = [];
    for (let pass = 0; pass < 3; pass += 1) {
      rowsRead.length = 0;
      results.push(await runSync('device-a', adapter));
      assert.ok(rowsRead.reduce((sum, rows) => sum + rows, 0) <= 501, String(rowsRead));
    }
    assert.deepEqual(
      results.map((result) => [result.pushed, result.pending]),
      [
        [500, 700],
        [500, 200],
        [200, 0],
      ],
    );
    assert.equal((await device.note('note-1199')).serverRevision, 1);
  });

  test('changes open and snapshots are read a slice ahead; one that does not open, slices in, ends the exchange after those before it', async () => {
    const other = await createDevice({ deviceId: 'device-b', serverUrl: server.url, token: TOKEN });
    for (let index = 0; index < 400; index += 1) await other.write(`n${index}`, `from b ${index}`);
    await other.sync();
    let ids = [];
    server.fault({
      path: '/api/sync',
      rewrite: (reply) => {
        const changes = reply.body.changes.map((change, index) =>
          index === 300 ? { ...change, body: 'not an envelope' } : change,
        );
        ids = changes.map((change) => change.id);
        return { ...reply, body: { ...reply.body, changes } };
      },
    });
    const events = [];
    const adapter = {
      ...device.adapter,
      readNoteSnapshots: async (noteIds) => {
        events.push(`read ${[...noteIds].length}`);
        return device.store.readNoteSnapshots(noteIds);
      },
      commitNoteSync: async (commit) => {
        const committed = await device.store.commitNoteSync(commit);
        events.push('write');
        return committed;
      },
    };
    await assert.rejects(runSync('device-a', adapter), { name: 'SyncEncryptionError' });
    const stored = new Set((await device.store.getAllNotes()).map((note) => note.id));
    assert.deepEqual(
      ids.map((id) => stored.has(id)),
      ids.map((_, index) => index < 300),
    );
    assert.equal(await device.cursor(), 0);
    // The next slice is read before this slice's writes are done.
    const secondRead = events.indexOf('read 250');
    const writesBefore = events.slice(0, secondRead).filter((event) => event === 'write').length;
    assert.ok(secondRead > 0 && writesBefore < 64, events.slice(0, 80).join());
  });

  test('a save that lands after the snapshots were read ahead is never overwritten', async () => {
    const other = await createDevice({ deviceId: 'device-b', serverUrl: server.url, token: TOKEN });
    for (const id of ['n1', 'n2', 'n3']) await other.write(id, `text of ${id}`);
    await other.sync();
    let typed = false;
    const adapter = {
      ...device.adapter,
      readNoteSnapshots: async (ids) => {
        const snapshots = await device.store.readNoteSnapshots(ids);
        if (!typed && [...ids].includes('n2')) {
          typed = true;
          await device.write('n2', 'typed meanwhile');
        }
        return snapshots;
      },
    };
    const result = await runSync('device-a', adapter);
    assert.deepEqual([result.pulled, result.conflicts], [3, 1]);
    assert.equal((await device.note('n2')).body, 'typed meanwhile');
    assert.equal((await device.pending()).find((op) => op.noteId === 'n2').body, 'typed meanwhile');
    const bodies = (await device.store.getAllNotes()).map((note) => note.body).sort();
    assert.ok(bodies.includes('text of n1') && bodies.includes('text of n3'), String(bodies));
    assert.ok(bodies.some((body) => body.startsWith('text of n2')), String(bodies));
  });
});
