// Sealing and opening note envelopes against the bare Web Crypto calls they make. Runs in Node
// or, loaded as a module, in the web view; one run, then the ratio. Goal: within 1.3 x.

import { decryptNoteBody, encryptNoteBody } from '../../web/src/vault/note_envelope.js';
import { generateVaultKey } from '../../web/src/vault/vault_key.js';

const now = () => performance.now();
const ROUND = 500;

function bodyOf(bytes, seed) {
  // ASCII with a varying head, so no two plaintexts are equal.
  return `${seed}:`.padEnd(bytes, 'abcdefghijklmnopqrstuvwxyz0123456789 ');
}

/**
 * @param {{count?: number, bodyBytes?: number}} [options]
 * @returns {Promise<{count: number, bodyBytes: number, envelopeMs: number, bareMs: number, ratio: number,
 *   ratios: number[]}>} `ratios`: envelope time over bare time, one per pair of rounds
 */
export async function runNoteEnvelopeBench({ count = 10000, bodyBytes = 2048 } = {}) {
  const keyText = generateVaultKey();
  const bodies = Array.from({ length: count }, (_, index) => bodyOf(bodyBytes, index));
  const noteIds = bodies.map((_, index) => `note-${index}`);

  // Bare: one imported key, the plaintext bytes and associated data made up front; only the
  // random nonce and the cipher calls are timed.
  const encoder = new TextEncoder();
  const rawKey = Uint8Array.from(
    atob(keyText.slice(5).replace(/-/g, '+').replace(/_/g, '/') + '='),
    (c) => c.charCodeAt(0),
  );
  const key = await crypto.subtle.importKey('raw', rawKey, 'AES-GCM', false, [
    'encrypt',
    'decrypt',
  ]);
  const plaintexts = bodies.map((body) => encoder.encode(body));
  const associated = noteIds.map((id) => encoder.encode(`tarnwick.note-body.v1:${id}`));

  // Warm both paths (and the key cache) before timing.
  await decryptNoteBody(await encryptNoteBody(bodies[0], noteIds[0], keyText), noteIds[0], keyText);
  await crypto.subtle.encrypt(
    { name: 'AES-GCM', iv: new Uint8Array(12), additionalData: associated[0] },
    key,
    plaintexts[0],
  );

  // Rounds alternate between the two paths, so that a change of machine load falls on both.
  let bareMs = 0;
  let envelopeMs = 0;
  const ratios = [];
  for (let first = 0; first < count; first += ROUND) {
    const last = Math.min(first + ROUND, count);
    let start = now();
    const nonces = [];
    const sealedBare = [];
    for (let index = first; index < last; index += 1) {
      const iv = crypto.getRandomValues(new Uint8Array(12));
      nonces.push(iv);
      sealedBare.push(
        await crypto.subtle.encrypt(
          { name: 'AES-GCM', iv, additionalData: associated[index] },
          key,
          plaintexts[index],
        ),
      );
    }
    for (let index = first; index < last; index += 1) {
      const at = index - first;
      await crypto.subtle.decrypt(
        { name: 'AES-GCM', iv: nonces[at], additionalData: associated[index] },
        key,
        sealedBare[at],
      );
    }
    const bareRound = now() - start;
    bareMs += bareRound;

    start = now();
    const envelopes = [];
    for (let index = first; index < last; index += 1)
      envelopes.push(await encryptNoteBody(bodies[index], noteIds[index], keyText));
    for (let index = first; index < last; index += 1) {
      if (
        (await decryptNoteBody(envelopes[index - first], noteIds[index], keyText)) !== bodies[index]
      )
        throw new Error('round trip');
    }
    const envelopeRound = now() - start;
    envelopeMs += envelopeRound;
    ratios.push(envelopeRound / bareRound);
  }

  return { count, bodyBytes, envelopeMs, bareMs, ratio: envelopeMs / bareMs, ratios };
}
