// What a settings save accepts, checked in a fixed order so the user always sees the first
// problem: the address, the token, the key, then the shell's required fields, the token's length
// and the address's scheme.
//
// The address is stored as typed (trimmed, trailing "/" removed), but only as an origin with an
// optional path: user info would put a credential into every request address and make the
// platform refuse them, and a query or fragment would end up in the middle of every endpoint.

import { isLoopbackUrl, isUsableServerUrl, storedServerAddress } from '../app/server_address.js';
import { normalizeVaultKey } from '../vault/vault_key.js';

export { isLoopbackUrl, isUsableServerUrl };

/** Messages of the settings' checks. */
export const SettingsMessage = Object.freeze({
  schemeRequired: '同步地址必须以 https:// 开头',
  addressParts: '同步地址只能包含协议、主机、端口和路径，不能带用户名、密码、查询参数（?）或片段（#）',
  addressRequired: '请填写云端同步地址',
  tokenRequired: '请填写访问令牌',
  tokenTooShort: '访问令牌长度不足，请使用部署时生成的随机令牌',
  httpsRequired: '云端同步必须使用正式 HTTPS 地址；只有本机开发可使用 http://127.0.0.1',
});

/** Shortest token a deployment generates. */
export const MIN_TOKEN_LENGTH = 32;

// "user@" or "user:pass@" (even empty) before the host.
const AUTHORITY_WITH_USER = /^[a-z][a-z0-9+.-]*:\/\/[^/?#]*@/i;

/**
 * The address to store: trimmed, trailing "/" removed; the empty address stays empty. Throws an
 * Error with the user's message.
 * @param {unknown} text
 * @returns {string}
 */
export function normalizeServerUrl(text) {
  const address = storedServerAddress(text);
  if (address === '') return '';
  let parsed;
  try {
    parsed = new URL(address);
  } catch (error) {
    throw new Error(/** @type {Error} */ (error)?.message || 'Invalid URL');
  }
  if (parsed.protocol !== 'https:' && parsed.protocol !== 'http:') {
    throw new Error(SettingsMessage.schemeRequired);
  }
  if (
    parsed.username !== '' ||
    parsed.password !== '' ||
    AUTHORITY_WITH_USER.test(address) ||
    parsed.search !== '' ||
    parsed.hash !== '' ||
    /[?#]/.test(address)
  ) {
    throw new Error(SettingsMessage.addressParts);
  }
  return address;
}

/**
 * @typedef {object} SyncConfiguration
 * @property {string} serverUrl
 * @property {string} serverToken
 * @property {string} vaultKey
 */

/**
 * Checks the three fields of a save and answers the values to store.
 * @param {{serverUrl: string, serverToken: string, vaultKey: string}} draft
 * @param {{insideShell: boolean}} platform
 * @returns {SyncConfiguration}
 */
export function validateSettingsDraft(draft, { insideShell }) {
  const serverUrl = normalizeServerUrl(draft.serverUrl);
  const serverToken = String(draft.serverToken ?? '').trim();
  const vaultKey = normalizeVaultKey(String(draft.vaultKey ?? ''));
  if (insideShell && serverUrl === '') throw new Error(SettingsMessage.addressRequired);
  if (insideShell && serverToken === '') throw new Error(SettingsMessage.tokenRequired);
  if (serverToken.length < MIN_TOKEN_LENGTH) throw new Error(SettingsMessage.tokenTooShort);
  if (!isUsableServerUrl(serverUrl)) throw new Error(SettingsMessage.httpsRequired);
  return { serverUrl, serverToken, vaultKey };
}
