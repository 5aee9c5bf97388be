import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  PairingError,
  decodePairingBase64,
  normalizePairingServer,
  validatePairingConfig,
  validatePairingId,
} from '../../../web/src/pairing/pairing_config.js';

const SESSION_ID = 'AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const CONFIG = {
  serverUrl: 'https://sync.tarnwick.example',
  serverToken: 'token-0123456789-abcdefghijklmnopqrstuv',
  vaultKey: 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8',
};

function pairingFailure(code, message) {
  return (error) =>
    error instanceof PairingError &&
    error.name === 'PairingError' &&
    error.code === code &&
    (message === undefined || error.message === message);
}

test('PairingError defaults', () => {
  const error = new PairingError();
  assert.deepEqual(
    [error.name, error.code, error.message],
    ['PairingError', 'pairing_invalid', '连接信息无效，请重新配对。'],
  );
});

describe('validatePairingId', () => {
  test('answers a canonical 32-byte id unchanged and refuses every other text', () => {
    assert.equal(validatePairingId(SESSION_ID), SESSION_ID);
    const refused = [
      SESSION_ID.slice(0, 42) + '9', // '8' with a spare bit set
      SESSION_ID + '=',
      SESSION_ID + 'A',
      SESSION_ID.slice(0, 42),
      SESSION_ID.replace('A', '+'),
      '',
      null,
    ];
    for (const id of refused)
      assert.throws(
        () => validatePairingId(id),
        pairingFailure('pairing_invalid', '连接信息无效，请重新配对。'),
        String(id),
      );
  });

  test('the strict reader takes a byte range', () => {
    assert.equal(decodePairingBase64('AAEC', 2, 3).length, 3);
    assert.throws(() => decodePairingBase64('AAEC', 4), pairingFailure('pairing_invalid'));
  });
});

describe('normalizePairingServer', () => {
  test('answers the plain https origin', () => {
    const cases = [
      ['https://Sync.Tarnwick.Example/', 'https://sync.tarnwick.example'],
      ['https://sync.tarnwick.example:443', 'https://sync.tarnwick.example'],
      ['https://sync.tarnwick.example:8443/?#', 'https://sync.tarnwick.example:8443'],
    ];
    for (const [url, origin] of cases) assert.equal(normalizePairingServer(url), origin);
  });

  test('refuses anything but an https origin', () => {
    const notHttps = '设备配对只支持正式 HTTPS 同步服务。';
    for (const url of [
      'http://sync.tarnwick.example',
      'https://user@sync.tarnwick.example',
      'https://sync.tarnwick.example/api',
      'https://sync.tarnwick.example/?a=1',
      'https://sync.tarnwick.example/#x',
      'not a url',
    ]) {
      assert.throws(
        () => normalizePairingServer(url),
        pairingFailure('pairing_invalid', notHttps),
        url,
      );
    }
    assert.throws(
      () => normalizePairingServer(`https://${'a'.repeat(510)}`),
      pairingFailure('pairing_invalid', '连接信息无效，请重新配对。'),
    );
  });
});

describe('validatePairingConfig', () => {
  test('answers a fresh object of the three values', () => {
    const checked = validatePairingConfig(
      { vaultKey: CONFIG.vaultKey, serverToken: CONFIG.serverToken, serverUrl: CONFIG.serverUrl },
      'https://SYNC.tarnwick.example/',
    );
    assert.deepEqual(Object.keys(checked), ['serverUrl', 'serverToken', 'vaultKey']);
    assert.deepEqual(checked, CONFIG);
    assert.deepEqual(
      validatePairingConfig({ ...CONFIG, serverToken: '!'.repeat(32) }, CONFIG.serverUrl)
        .serverToken,
      '!'.repeat(32),
    );
    assert.equal(
      validatePairingConfig({ ...CONFIG, serverToken: '~'.repeat(512) }, CONFIG.serverUrl)
        .serverToken.length,
      512,
    );
  });

  test('refuses an incomplete, extended or altered configuration', () => {
    const { vaultKey, ...withoutKey } = CONFIG;
    const cases = [
      [withoutKey, CONFIG.serverUrl],
      [{ ...CONFIG, extra: '' }, CONFIG.serverUrl],
      [{ ...CONFIG, serverUrl: 'https://sync.tarnwick.example/' }, CONFIG.serverUrl],
      [{ ...CONFIG, serverUrl: 'https://Sync.tarnwick.example' }, CONFIG.serverUrl],
      [CONFIG, 'https://other.tarnwick.example'],
      [CONFIG, 'http://sync.tarnwick.example'],
      [{ ...CONFIG, serverToken: 'x'.repeat(31) }, CONFIG.serverUrl],
      [{ ...CONFIG, serverToken: 'x'.repeat(513) }, CONFIG.serverUrl],
      [{ ...CONFIG, serverToken: 'x'.repeat(31) + ' ' }, CONFIG.serverUrl],
      [{ ...CONFIG, serverToken: 'x'.repeat(31) + 'é' }, CONFIG.serverUrl],
      [{ ...CONFIG, vaultKey: ` ${CONFIG.vaultKey}` }, CONFIG.serverUrl],
      [{ ...CONFIG, vaultKey: CONFIG.vaultKey.slice(0, -1) }, CONFIG.serverUrl],
      [{ ...CONFIG, vaultKey: 7 }, CONFIG.serverUrl],
      // A spare bit set: the vault key reader accepts it, the native import would not.
      [{ ...CONFIG, vaultKey: CONFIG.vaultKey.slice(0, -1) + '9' }, CONFIG.serverUrl],
      [{ ...CONFIG, vaultKey: 'qxk1.' + CONFIG.vaultKey.slice(5) + '=' }, CONFIG.serverUrl],
      [null, CONFIG.serverUrl],
      [[CONFIG.serverUrl, CONFIG.serverToken, CONFIG.vaultKey], CONFIG.serverUrl],
    ];
    for (const [config, server] of cases) {
      assert.throws(
        () => validatePairingConfig(config, server),
        pairingFailure('pairing_invalid_config', '原设备的同步配置不完整，未更换任何配置。'),
        JSON.stringify(config),
      );
    }
  });
});
