// The fifteen pairing codes and the messages the user sees for them. The messages attached to a
// PairingError where it is raised are for developers; what is shown always comes from this table.

import { PairingError } from './pairing_config.js';

/** Message of every pairing failure shown to the user, by code. */
export const pairingErrorMessages = Object.freeze({
  pairing_expired: '连接码已过期，请在原设备重新生成。',
  pairing_not_found: '没有找到这个连接码，请核对或重新生成。',
  pairing_conflict: '这条连接码已被使用或状态已变化，请重新生成。',
  pairing_rate_limited: '连接尝试较多，请稍后再试。',
  pairing_unauthorized: '无法授权设备，请检查原设备的连接状态。',
  pairing_cancelled: '配对已取消，现有笔记和登录不变。',
  pairing_invalid: '连接信息无效，请重新配对。',
  pairing_unavailable: '同步服务暂不支持设备配对，仍可使用高级连接设置。',
  pairing_existing_config: '这台设备已有连接配置，配对没有更换原配置。',
  pairing_config_changed: '原设备的连接配置已变化，请重新打开设备配对。',
  pairing_invalid_config: '原设备的同步配置不完整，未更换任何配置。',
  pairing_camera: '暂时无法使用相机，可改为粘贴一次性连接码。',
  pairing_network: '连接暂未完成，请重试；原笔记和已连接设备没有改变。',
  pairing_auth_failed: '配对校验失败，请在原设备重新生成连接码。',
  pairing_server_mismatch: '连接码与所选同步服务不一致，未更换配置。',
});

/** @param {unknown} code */
export function isPairingCode(code) {
  return typeof code === 'string' && Object.hasOwn(pairingErrorMessages, code);
}

/**
 * A PairingError of `code` with the table's message.
 * @param {string} code
 */
export function pairingFailure(code) {
  return new PairingError(code, pairingErrorMessages[code]);
}

/**
 * What the user sees for a failure: the table's message for its code, else the general one.
 * @param {unknown} error
 */
export function pairingErrorMessage(error) {
  const code = /** @type {{code?: unknown}} */ (error)?.code;
  return isPairingCode(code) ? pairingErrorMessages[code] : pairingErrorMessages.pairing_network;
}
