import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  formatPairingCode,
  pairingId,
  pairingLink,
  parsePairingCode,
  readPairingInput,
} from '../../../web/src/pairing/pairing_code.js';
import { pairingFailure } from './support.mjs';

const ZEROS = new Uint8Array(16);
const ONES = new Uint8Array(16).fill(0xff);
const SECRET = Uint8Array.from({ length: 16 }, (_, index) => index * 17);
const CODE = formatPairingCode(SECRET);

describe('codes', () => {
  test('known answers', () => {
    assert.equal(formatPairingCode(ZEROS), 'TWC1-0000-0000-0000-0000-0000-0000-00');
    assert.equal(formatPairingCode(ONES), 'TWC1-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZW');
    assert.equal(CODE.length, 37);
  });

  test('every secret round-trips through its code', () => {
    for (let round = 0; round < 200; round += 1) {
      const secret = crypto.getRandomValues(new Uint8Array(16));
      assert.deepEqual(parsePairingCode(formatPairingCode(secret)), secret);
    }
  });

  test('typed forms parse to the same secret', () => {
    const body = CODE.replace(/-/g, '');
    for (const typed of [
      CODE.toLowerCase(),
      ` ${body.toLowerCase()}\n`,
      body.replace(/(.{3})/g, '$1 '),
      body.replace(/(.{5})/g, '$1\r\n-'),
      `twc1${body.slice(4)}`,
    ]) {
      assert.deepEqual(parsePairingCode(typed), SECRET, JSON.stringify(typed));
    }
  });

  test('malformed codes are refused', () => {
    const symbols = CODE.slice(5).replace(/-/g, '');
    const refused = [
      'TWC1-' + symbols.slice(0, 25).replace(/^./, 'O') + symbols[25],
      'TWC1-' + 'I' + symbols.slice(1),
      'TWC1-' + symbols.slice(0, 25),
      'TWC1-' + symbols + '0',
      'TWC1-' + symbols.slice(0, 25) + 'Z',
      'TWC1-' + symbols.slice(0, 25) + 'X',
      'TWC2-' + symbols,
      'TWC1-' + symbols.slice(0, 12) + '_' + symbols.slice(13),
      ' '.repeat(129 - 37) + CODE,
      '',
      null,
    ];
    for (const text of refused) {
      assert.throws(() => parsePairingCode(text), pairingFailure('pairing_invalid'), String(text));
    }
    // 128 characters of blanks and the code are still read.
    assert.deepEqual(parsePairingCode(' '.repeat(128 - 37) + CODE), SECRET);
  });

  test('format refuses anything but 16 bytes', () => {
    for (const secret of [new Uint8Array(15), new Uint8Array(17), Array(16).fill(0), 'x']) {
      assert.throws(() => formatPairingCode(secret), pairingFailure('pairing_invalid'));
    }
  });
});

describe('session id', () => {
  test('known answer', async () => {
    assert.equal(
      await pairingId(Uint8Array.from({ length: 16 }, (_, index) => index)),
      'Yyt0afV65rbgM55DBfb4MIVv9ynXpMv1js_fwClcM7c',
    );
  });

  test('the same code gives the same id; one changed symbol another', async () => {
    const typed = parsePairingCode(CODE.toLowerCase());
    assert.equal(await pairingId(typed), await pairingId(SECRET));
    const changed = parsePairingCode(
      CODE.slice(0, 5) + (CODE[5] === '0' ? '1' : '0') + CODE.slice(6),
    );
    assert.notEqual(await pairingId(changed), await pairingId(SECRET));
    await assert.rejects(pairingId(new Uint8Array(8)), pairingFailure('pairing_invalid'));
  });
});

describe('links and input', () => {
  test('a link carries the origin and the canonical code', () => {
    assert.equal(
      pairingLink('https://Sync.Example:443/', CODE.toLowerCase()),
      `https://sync.example/#pair=${CODE}`,
    );
  });

  test('a link is read with or without a matching server', () => {
    const link = `HTTPS://Sync.EXAMPLE/#pair=${CODE.toLowerCase()}`;
    const expected = { serverUrl: 'https://sync.example', code: CODE };
    assert.deepEqual(readPairingInput(link), expected);
    assert.deepEqual(readPairingInput(`  ${link}\n`, 'https://sync.example/'), expected);
    assert.throws(
      () => readPairingInput(link, 'https://other.example'),
      pairingFailure('pairing_server_mismatch', '二维码与所选同步服务不一致。'),
    );
    assert.throws(
      () => readPairingInput(link, 'http://sync.example'),
      pairingFailure('pairing_invalid'),
    );
  });

  test('malformed links are refused', () => {
    for (const link of [
      `https://sync.example/#code=${CODE}`,
      `https://sync.example/app/#pair=${CODE}`,
      `https://sync.example/?x=1#pair=${CODE}`,
      `https://user@sync.example/#pair=${CODE}`,
      `https://sync.example/#pair=${CODE}!`,
      `https://sync.example/#pair=TWC1-`,
      `https://[bad/#pair=${CODE}`,
      'x'.repeat(1025),
    ]) {
      assert.throws(() => readPairingInput(link), pairingFailure('pairing_invalid'), link);
    }
  });

  test('a bare code needs a server', () => {
    assert.deepEqual(readPairingInput(CODE.toLowerCase(), 'https://sync.example:8443/'), {
      serverUrl: 'https://sync.example:8443',
      code: CODE,
    });
    assert.throws(() => readPairingInput(CODE), pairingFailure('pairing_invalid'));
    assert.throws(
      () => readPairingInput(CODE, 'http://127.0.0.1:9'),
      pairingFailure('pairing_invalid'),
    );
  });
});
