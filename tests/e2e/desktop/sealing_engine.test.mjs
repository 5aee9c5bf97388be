// The web view seals and opens through its engine's own base64 and text decoders, which Node never
// reaches: its envelopes and base64url must be the ones Node makes and reads, byte for byte.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { build } from '../../../web/node_modules/esbuild/lib/main.js';
import { base64UrlToBytes, bytesToBase64Url } from '../../../web/src/vault/base64.js';
import { decryptNoteBody, encryptNoteBody } from '../../../web/src/vault/note_envelope.js';
import { launchApp } from './support/app.mjs';

const KEY = 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const BODIES = ['', 'plain', '多行\n笔记 😀', 'a\uFFFD', '\uFEFFbegins with U+FEFF', 'ascii '.repeat(500)];
// Each refused text but the first two passes the length checks and reaches the engine's decoder.
const REFUSED = [
  '',
  'AAAAA',
  'AA==',
  'AAA=',
  'AA\nA',
  'AAA AAA ',
  ' AAAAAAA',
  'AA+A',
  'AA/A',
  'AAÀA',
];
// Plaintexts that are not UTF-8, one with a valid U+FFFD before the fault.
const NOT_UTF8 = [
  [0x61, 0xff],
  [0xef, 0xbf, 0xbd, 0x61, 0xc3],
];

/** An envelope of `bytes` for note "bad", sealed as the page would seal a body. */
async function sealedBytes(bytes) {
  const raw = base64UrlToBytes(KEY.slice(5));
  const key = await crypto.subtle.importKey('raw', raw, 'AES-GCM', false, ['encrypt']);
  const iv = crypto.getRandomValues(new Uint8Array(12));
  const additionalData = new TextEncoder().encode('tarnwick.note-body.v1:bad');
  const sealed = await crypto.subtle.encrypt(
    { name: 'AES-GCM', iv, additionalData },
    key,
    new Uint8Array(bytes),
  );
  return `tw1.${bytesToBase64Url(iv)}.${bytesToBase64Url(new Uint8Array(sealed))}`;
}

/** The page side: the vault modules bundled for WebDriver's asynchronous execute. */
async function pageScript() {
  const bundled = await build({
    bundle: true,
    format: 'iife',
    globalName: 'vault',
    write: false,
    stdin: {
      resolveDir: new URL('../../../web/src/vault/', import.meta.url).pathname,
      contents: `export * from './note_envelope.js'; export * from './base64.js';`,
    },
  });
  return `${bundled.outputFiles[0].text}
    const [key, bodies, sealedInNode, refused, notUtf8, done] = arguments;
    (async () => {
      const opened = [];
      for (const [index, envelope] of sealedInNode.entries())
        opened.push(await vault.decryptNoteBody(envelope, 'n' + index, key));
      const sealed = [];
      for (const [index, body] of bodies.entries())
        sealed.push(await vault.encryptNoteBody(body, 'n' + index, key));
      const encoded = [];
      for (let length = 0; length < 70; length += 1) {
        const bytes = Uint8Array.from({ length }, (_, at) => (at * 67 + length * 13) & 255);
        encoded.push(vault.bytesToBase64Url(bytes));
      }
      const refusals = refused.map((text) => vault.base64UrlToBytes(text));
      const failures = [];
      for (const envelope of notUtf8) {
        const opening = vault.decryptNoteBody(envelope, 'bad', key);
        failures.push(await opening.catch((error) => error.code));
      }
      const engine = typeof Uint8Array.prototype.toBase64;
      return { opened, sealed, encoded, refusals, failures, engine };
    })().then(done, (error) => done({ error: String(error) }));`;
}

const WITHIN = { timeout: 120_000 };

test('the web view seals, opens and writes base64url as Node does', WITHIN, async (t) => {
  const app = await launchApp();
  t.after(() => app.close());
  const sealedInNode = await Promise.all(
    BODIES.map((body, index) => encryptNoteBody(body, `n${index}`, KEY)),
  );
  const result = await app.session.executeAsyncScript(await pageScript(), [
    KEY,
    BODIES,
    sealedInNode,
    REFUSED,
    await Promise.all(NOT_UTF8.map(sealedBytes)),
  ]);
  assert.equal(result.error, undefined);
  assert.equal(result.engine, 'function', "the engine's own codec is the one under test");
  assert.deepEqual(result.opened, BODIES);
  for (const [index, envelope] of result.sealed.entries())
    assert.equal(await decryptNoteBody(envelope, `n${index}`, KEY), BODIES[index]);
  result.encoded.forEach((text, length) => {
    const bytes = Uint8Array.from({ length }, (_, at) => (at * 67 + length * 13) & 255);
    assert.equal(text, Buffer.from(bytes).toString('base64url'), `${length} bytes`);
    if (length > 0) assert.deepEqual(base64UrlToBytes(text), bytes);
  });
  assert.deepEqual(result.refusals, REFUSED.map(() => null));
  assert.deepEqual(result.failures, NOT_UTF8.map(() => 'decryption_failed'));
});
