// The command-line access card: the copied command, every refusal in its order, the confirm and
// the re-check after it, the exact JSON copied, and no status text ever holding a secret.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { AI_COMMAND, AiAccessText, createAiAccessCard } from '../../../web/src/settings/ai_access_card.js';
import { generateVaultKey } from '../../../web/src/vault/vault_key.js';

const TOKEN = 't'.repeat(31) + 'Z';
const KEY = generateVaultKey();
const SAVED = { serverUrl: 'https://notes.example.org', serverToken: TOKEN, vaultKey: KEY };

function card({ saved = SAVED, draft = saved, confirmAnswer = true, clipboardFails = false, onConfirm } = {}) {
  const elements = {
    '#copy-ai-command': { addEventListener() {} },
    '#copy-ai-config': { disabled: false, addEventListener() {} },
    '#ai-access-status': { textContent: '' },
  };
  const copied = [];
  const confirms = [];
  const env = { saved, draft, reads: 0 };
  const accessCard = createAiAccessCard({
    root: { querySelector: (selector) => elements[selector] },
    getConfig: async () => {
      env.reads += 1;
      return env.saved;
    },
    readDraft: () => env.draft,
    clipboard: {
      writeText: async (value) => {
        if (clipboardFails) throw new Error('denied');
        copied.push(value);
      },
    },
    confirm: (message) => {
      confirms.push(message);
      onConfirm?.(env);
      return confirmAnswer;
    },
  });
  const status = () => elements['#ai-access-status'].textContent;
  return { accessCard, copied, confirms, status, button: elements['#copy-ai-config'], env };
}

describe('command-line access', () => {
  test('the command is copied as is, needing no configuration', async () => {
    const ok = card({ saved: {} });
    await ok.accessCard.copyCommand();
    assert.deepEqual(ok.copied, ['tarnwick --profile ai config import-desktop']);
    assert.equal(AI_COMMAND, 'tarnwick --profile ai config import-desktop');
    assert.equal(ok.status(), AiAccessText.commandCopied);
    assert.equal(ok.env.reads, 0);
    const refused = card({ clipboardFails: true });
    await refused.accessCard.copyCommand();
    assert.equal(refused.status(), '剪贴板不可用，请手动复制页面中的本机授权命令。没有复制任何密钥。');
  });

  test('refusals copy nothing and never name a value', async () => {
    const cases = [
      ['token of 31', { saved: { ...SAVED, serverToken: 't'.repeat(31) } }, AiAccessText.notSaved],
      ['no address', { saved: { ...SAVED, serverUrl: ' ' } }, AiAccessText.notSaved],
      ['no key', { saved: { ...SAVED, vaultKey: null } }, AiAccessText.notSaved],
      ['unsaved address', { draft: { ...SAVED, serverUrl: 'https://other.example.org' } }, AiAccessText.unsavedEdits],
      ['unsaved token', { draft: { ...SAVED, serverToken: `${TOKEN}x` } }, AiAccessText.unsavedEdits],
      ['plain http elsewhere', { saved: { ...SAVED, serverUrl: 'http://notes.example.org' } }, AiAccessText.invalid],
      ['user in address', { saved: { ...SAVED, serverUrl: 'https://u:p@notes.example.org' } }, AiAccessText.invalid],
      ['query', { saved: { ...SAVED, serverUrl: 'https://notes.example.org/?a=1' } }, AiAccessText.invalid],
      ['fragment', { saved: { ...SAVED, serverUrl: 'https://notes.example.org/#x' } }, AiAccessText.invalid],
      ['line break in token', { saved: { ...SAVED, serverToken: `${TOKEN}\nmore` } }, AiAccessText.invalid],
      ['malformed key', { saved: { ...SAVED, vaultKey: 'not-a-key' } }, AiAccessText.failed],
      ['dismissed', { confirmAnswer: false }, '已取消，没有复制接入配置。'],
      ['changed meanwhile', { onConfirm: (env) => (env.saved = { ...SAVED, serverUrl: 'https://x.example.org' }) }, AiAccessText.changed],
      ['draft changed meanwhile', { onConfirm: (env) => (env.draft = { ...SAVED, vaultKey: '' }) }, AiAccessText.changed],
      ['clipboard refused', { clipboardFails: true }, AiAccessText.failed],
    ];
    for (const [name, options, expected] of cases) {
      const subject = card(options);
      await subject.accessCard.copyConfig();
      assert.equal(subject.status(), expected, name);
      assert.deepEqual(subject.copied, [], name);
      assert.equal(subject.button.disabled, false, name);
      for (const secret of [TOKEN, KEY]) assert.equal(subject.status().includes(secret), false, name);
    }
  });

  test('an accepted warning copies exactly the saved JSON, trimmed, in its key order', async () => {
    const saved = { vaultKey: ` ${KEY} `, serverToken: TOKEN, serverUrl: 'http://127.0.0.5:8787 ' };
    const subject = card({ saved, draft: { ...saved, serverUrl: 'http://127.0.0.5:8787' } });
    await subject.accessCard.copyConfig();
    assert.deepEqual(subject.confirms, [AiAccessText.warning]);
    assert.deepEqual(subject.copied, [
      `{"serverUrl":"http://127.0.0.5:8787","serverToken":"${TOKEN}","vaultKey":"${KEY}"}`,
    ]);
    assert.equal(subject.status(), '接入配置已复制。请通过 CLI 的安全标准输入导入，不要发给 AI 对话；导入后请清除剪贴板及其历史。');
    assert.equal(subject.env.reads, 2);
  });
});
