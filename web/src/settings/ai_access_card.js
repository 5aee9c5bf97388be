// The settings section through which a separate command-line tool reaches the same vault: a fixed
// command that imports the saved configuration on this machine, or, after a warning, the saved
// configuration itself as JSON. No status text ever carries a value of the configuration.

import { isUsableServerUrl } from '../app/server_address.js';
import { normalizeVaultKey } from '../vault/vault_key.js';

export const AI_COMMAND = 'tarnwick --profile ai config import-desktop';
const MIN_TOKEN_LENGTH = 32;

export const AiAccessText = Object.freeze({
  commandCopied: '已复制本机授权命令，不包含密钥。仅在你信任的 Mac 上运行。',
  commandRefused: '剪贴板不可用，请手动复制页面中的本机授权命令。没有复制任何密钥。',
  notSaved: '请先保存有效的同步配置。本操作不会生成或更换密钥。',
  unsavedEdits: '设置中有未保存的修改。请先保存或取消修改，再复制已保存的接入配置。',
  invalid: '同步配置格式无效，请先检查并保存设置。',
  warning:
    '接入配置包含访问令牌和解密密钥，获得者可读写整个保险库。这不是独立限权 API Key，不能单独撤销。仅交给你信任的本机 CLI，不要粘贴到 AI 对话或上传到网站。确定复制到系统剪贴板吗？',
  dismissed: '已取消，没有复制接入配置。',
  changed: '同步配置已变化，请重新打开设置后再操作。',
  copied: '接入配置已复制。请通过 CLI 的安全标准输入导入，不要发给 AI 对话；导入后请清除剪贴板及其历史。',
  failed: '未能复制接入配置。请检查已保存设置和剪贴板权限，或使用本机授权命令。',
});

const text = (value) => (typeof value === 'string' ? value : '').trim();

/** The configuration as compared and copied: each value text, trimmed, in the copied key order. */
export function normalizeAccessConfig(config) {
  return { serverUrl: text(config?.serverUrl), serverToken: text(config?.serverToken), vaultKey: text(config?.vaultKey) };
}

const sameConfig = (a, b) => a.serverUrl === b.serverUrl && a.serverToken === b.serverToken && a.vaultKey === b.vaultKey;

/** Whether the saved address and token may be handed on as they are. */
function wellFormed({ serverUrl, serverToken }) {
  if (!isUsableServerUrl(serverUrl) || /[\r\n]/.test(serverToken)) return false;
  const url = new URL(serverUrl);
  return !url.username && !url.password && !serverUrl.includes('?') && !serverUrl.includes('#');
}

/**
 * @param {object} deps
 * @param {ParentNode} deps.root the settings panel
 * @param {() => Promise<object>} deps.getConfig the saved configuration
 * @param {() => object} deps.readDraft the settings fields' contents
 * @param {{writeText: (text: string) => Promise<void>}} [deps.clipboard]
 * @param {(message: string) => boolean} [deps.confirm]
 */
export function createAiAccessCard({
  root,
  getConfig,
  readDraft,
  clipboard = globalThis.navigator?.clipboard,
  confirm = (message) => globalThis.confirm(message),
}) {
  const commandButton = root.querySelector('#copy-ai-command');
  const configButton = root.querySelector('#copy-ai-config');
  const status = root.querySelector('#ai-access-status');
  const show = (message) => {
    status.textContent = message;
  };

  async function copyCommand() {
    try {
      await clipboard.writeText(AI_COMMAND);
      show(AiAccessText.commandCopied);
    } catch {
      show(AiAccessText.commandRefused);
    }
  }

  /** @returns {Promise<string>} the status text */
  async function checkAndCopy() {
    const saved = normalizeAccessConfig(await getConfig());
    if (!saved.serverUrl || !saved.vaultKey || saved.serverToken.length < MIN_TOKEN_LENGTH) return AiAccessText.notSaved;
    const draft = normalizeAccessConfig(readDraft());
    if (!sameConfig(saved, draft)) return AiAccessText.unsavedEdits;
    if (!wellFormed(saved)) return AiAccessText.invalid;
    normalizeVaultKey(saved.vaultKey);
    if (!confirm(AiAccessText.warning)) return AiAccessText.dismissed;
    const savedAgain = normalizeAccessConfig(await getConfig());
    const draftAgain = normalizeAccessConfig(readDraft());
    if (!sameConfig(saved, savedAgain) || !sameConfig(saved, draftAgain)) return AiAccessText.changed;
    await clipboard.writeText(JSON.stringify(saved));
    return AiAccessText.copied;
  }

  async function copyConfig() {
    configButton.disabled = true;
    show('');
    try {
      show(await checkAndCopy());
    } catch {
      show(AiAccessText.failed);
    } finally {
      configButton.disabled = false;
    }
  }

  commandButton.addEventListener('click', () => copyCommand());
  configButton.addEventListener('click', () => copyConfig());
  return { copyCommand, copyConfig };
}
