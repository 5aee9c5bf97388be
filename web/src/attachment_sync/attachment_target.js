// Where images go: the upload target read from the stored configuration. It is read anew for
// every upload step, every download and every download pass, so a settings change is seen at
// once. `target` ("<server address>|<vault id>") is what a record's `uploadedFor` remembers.

import { isUsableServerUrl, storedServerAddress } from '../app/server_address.js';
import { AttachmentError } from '../attachments/attachment_error.js';
import { normalizeVaultKey, vaultIdForKey } from '../vault/vault_key.js';

/** Messages of the image sync's own failures. */
export const ATTACHMENT_SYNC_MESSAGES = Object.freeze({
  notConfigured: '请先设置图片同步地址',
  insecure: '图片同步需要 HTTPS（本机测试除外）',
  timeout: '图片同步超时，已保留本机副本',
  tooLarge: '云端图片超出大小限制',
  empty: '云端图片内容为空',
  missingOnServer: '同步服务尚未提供这张图片，请稍后重试或更新服务',
  failedStatus: (status) => `图片同步失败（${status}）`,
  targetChanged: '图片同步设置已改变，稍后会按新设置重试',
});

/**
 * @typedef {object} AttachmentTarget
 * @property {string} serverUrl trimmed, without trailing "/"
 * @property {string} serverToken may be empty
 * @property {string} vaultKey normalised
 * @property {string} vaultId
 * @property {string} target serverUrl + "|" + vaultId
 */

const text = (value) => (typeof value === 'string' ? value : '');

/**
 * @param {{getMeta: (key: string, fallback?: any) => Promise<any>}} adapter
 * @returns {Promise<AttachmentTarget>}
 */
export async function readAttachmentTarget(adapter) {
  const [storedUrl, storedToken, storedKey] = await Promise.all([
    adapter.getMeta('serverUrl', ''),
    adapter.getMeta('serverToken', ''),
    adapter.getMeta('vaultKey', ''),
  ]);
  const vaultKey = normalizeVaultKey(text(storedKey));
  const serverUrl = storedServerAddress(storedUrl);
  let parsed;
  try {
    parsed = new URL(serverUrl);
  } catch {
    throw new AttachmentError(
      ATTACHMENT_SYNC_MESSAGES.notConfigured,
      'attachment_sync_not_configured',
    );
  }
  if (parsed.username !== '' || parsed.password !== '' || !isUsableServerUrl(serverUrl)) {
    throw new AttachmentError(ATTACHMENT_SYNC_MESSAGES.insecure, 'insecure_attachment_url');
  }
  const vaultId = await vaultIdForKey(vaultKey);
  return {
    serverUrl,
    serverToken: text(storedToken),
    vaultKey,
    vaultId,
    target: `${serverUrl}|${vaultId}`,
  };
}

/**
 * Whether two reads of the target name the same place and credentials.
 * @param {AttachmentTarget} left
 * @param {AttachmentTarget} right
 */
export function sameAttachmentTarget(left, right) {
  return (
    left.target === right.target &&
    left.serverToken === right.serverToken &&
    left.vaultKey === right.vaultKey
  );
}
