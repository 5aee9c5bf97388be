// What a settings save accepts, in the order the user is told about problems.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  SettingsMessage,
  normalizeServerUrl,
  validateSettingsDraft,
} from '../../../web/src/settings/settings_validation.js';
import { VAULT_KEY } from '../sync/support/devices.mjs';

const TOKEN = 'x'.repeat(32);
const draft = (fields) => ({ serverUrl: 'https://sync.example', serverToken: TOKEN, vaultKey: VAULT_KEY, ...fields });

/** The message of the first refusal, or the stored values. */
function outcome(fields, insideShell) {
  try {
    return validateSettingsDraft(draft(fields), { insideShell });
  } catch (error) {
    return error.message;
  }
}

describe('validateSettingsDraft', () => {
  test('each check, and the first failing check wins', () => {
    const cases = [
      // address first, before a token that is too short and a key that is wrong
      [{ serverUrl: 'ftp://example.com', serverToken: 'short', vaultKey: 'nope' }, false, SettingsMessage.schemeRequired],
      [{ serverUrl: 'example.com' }, false, 'Invalid URL'],
      [{ serverUrl: 'https://user@sync.example' }, false, SettingsMessage.addressParts],
      [{ serverUrl: 'https://user:secret@sync.example' }, false, SettingsMessage.addressParts],
      [{ serverUrl: 'https://@sync.example' }, false, SettingsMessage.addressParts],
      [{ serverUrl: 'https://sync.example/?vault=1' }, false, SettingsMessage.addressParts],
      [{ serverUrl: 'https://sync.example/?' }, false, SettingsMessage.addressParts],
      [{ serverUrl: 'https://sync.example/#top' }, false, SettingsMessage.addressParts],
      // then the key, before the token's length
      [{ vaultKey: 'abc', serverToken: 'short' }, false, '加密密钥必须以 twk1. 或 qxk1. 开头'],
      [{ vaultKey: 'twk1.abc' }, false, '加密密钥长度不正确'],
      [{ vaultKey: '' }, false, '加密密钥必须以 twk1. 或 qxk1. 开头'],
      // inside the shell the empty fields, address before token
      [{ serverUrl: '  ', serverToken: '' }, true, SettingsMessage.addressRequired],
      [{ serverToken: '   ' }, true, SettingsMessage.tokenRequired],
      // outside the shell an empty token is merely too short, and an empty address not https
      [{ serverToken: '' }, false, SettingsMessage.tokenTooShort],
      [{ serverToken: ` ${'x'.repeat(31)}  ` }, false, SettingsMessage.tokenTooShort],
      [{ serverUrl: '' }, false, SettingsMessage.httpsRequired],
      [{ serverUrl: 'http://192.168.1.5' }, true, SettingsMessage.httpsRequired],
      [{ serverUrl: 'http://sync.example' }, false, SettingsMessage.httpsRequired],
    ];
    for (const [fields, insideShell, expected] of cases) {
      const got = outcome(fields, insideShell);
      if (expected === 'Invalid URL') assert.match(String(got), /Invalid URL/, JSON.stringify(fields));
      else assert.equal(got, expected, JSON.stringify(fields));
    }
  });

  test('accepted addresses are stored as typed, trimmed and without trailing slashes', () => {
    const cases = [
      ['http://127.0.0.2:9//', 'http://127.0.0.2:9'],
      ['  https://Sync.Example/tarnwick/  ', 'https://Sync.Example/tarnwick'],
      ['http://localhost:8080/', 'http://localhost:8080'],
      ['http://[::1]:3', 'http://[::1]:3'],
      ['https://sync.example', 'https://sync.example'],
    ];
    for (const [typed, stored] of cases) {
      assert.equal(outcome({ serverUrl: typed }, true).serverUrl, stored, typed);
      assert.equal(normalizeServerUrl(typed), stored);
    }
  });

  test('token and key are trimmed; a legacy key keeps its prefix', () => {
    const legacy = 'qxk1.' + VAULT_KEY.slice(5);
    assert.deepEqual(outcome({ serverToken: `  ${TOKEN}\n`, vaultKey: ` ${legacy} ` }, true), {
      serverUrl: 'https://sync.example',
      serverToken: TOKEN,
      vaultKey: legacy,
    });
  });

  test('an empty address stays empty', () => {
    assert.equal(normalizeServerUrl(' /// '), '');
  });
});
