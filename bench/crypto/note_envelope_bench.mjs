// Sealing and opening note envelopes against the bare Web Crypto calls they make. Runs in Node
// or, loaded as a module, in the web view. Goal: within 1.3 x (median of the paired ratios).
//
// Each envelope is one body sealed and opened at a time, on every side. The cipher calls are
// mostly waits for the engine's crypto thread, whose wake-ups drift with the machine's load, so
// rounds are short, the sides take turns going first, and each has run a whole untimed round
// (compiled, key imported) before any is timed. All use the same key object and bodies.

import { NOTE_BODY_DOMAIN } from '../../web/src/domain_texts.js';
import { base64UrlToBytes, bytesToBase64Url } from '../../web/src/vault/base64.js';
import { decryptNoteBody, encryptNoteBody } from '../../web/src/vault/note_envelope.js';
import { generateVaultKey, vaultCryptoKey } from '../../web/src/vault/vault_key.js';

const now = () => performance.now();
const ROUND = 100;

function bodyOf(bytes, seed) {
  // ASCII with a varying head, so no two plaintexts are equal.
  return `${seed}:`.padEnd(bytes, 'abcdefghijklmnopqrstuvwxyz0123456789 ');
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const url = { alphabet: 'base64url', omitPadding: true };

/**
 * @param {{count?: number, bodyBytes?: number}} [options]
 * @returns {Promise<{count: number, bodyBytes: number, envelopeMs: number, bareMs: number,
 *   floorMs: number | null, ratios: number[], min: number, median: number,
 *   floorMedian: number | null, stages: [string, number][]}>}
 *   `ratios`: envelope time over bare time, one per round; `floor…`: the cipher calls with only
 *   the format's own steps done inline, where the engine encodes base64 itself; `stages`:
 *   microseconds per envelope of those steps, then of each side whole
 */
export async function runNoteEnvelopeBench({ count = 10000, bodyBytes = 2048 } = {}) {
  const keyText = generateVaultKey();
  const key = await vaultCryptoKey(keyText);
  const bodies = Array.from({ length: count }, (_, index) => bodyOf(bodyBytes, index));
  const noteIds = bodies.map((_, index) => `note-${index}`);

  // Bare: the plaintext bytes and associated data made up front; only the random nonce and the
  // cipher calls are timed.
  const encoder = new TextEncoder();
  const plaintexts = bodies.map((body) => encoder.encode(body));
  const associated = noteIds.map((id) => encoder.encode(NOTE_BODY_DOMAIN + id));

  async function bare(first, last) {
    const nonces = [];
    const sealed = [];
    for (let index = first; index < last; index += 1) {
      const iv = crypto.getRandomValues(new Uint8Array(12));
      nonces.push(iv);
      sealed.push(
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
        sealed[at],
      );
    }
  }

  // The floor: what the format itself asks between the calls (the body's bytes, the associated
  // data, the envelope text and back, the text of the plaintext), inline and unchecked. Work
  // between two cipher calls here also lengthens the wait for the next one's answer.
  const decoder = new TextDecoder('utf-8', { fatal: true });
  const scratch = new Uint8Array(65536);
  async function floor(first, last) {
    const sealed = [];
    for (let index = first; index < last; index += 1) {
      const iv = crypto.getRandomValues(new Uint8Array(12));
      const cipher = await crypto.subtle.encrypt(
        { name: 'AES-GCM', iv, additionalData: encoder.encode(NOTE_BODY_DOMAIN + noteIds[index]) },
        key,
        scratch.subarray(0, encoder.encodeInto(bodies[index], scratch).written),
      );
      sealed.push(`tw1.${iv.toBase64(url)}.${new Uint8Array(cipher).toBase64(url)}`);
    }
    for (let index = first; index < last; index += 1) {
      const [, iv, cipher] = sealed[index - first].split('.');
      const plain = await crypto.subtle.decrypt(
        {
          name: 'AES-GCM',
          iv: Uint8Array.fromBase64(iv, url),
          additionalData: encoder.encode(NOTE_BODY_DOMAIN + noteIds[index]),
        },
        key,
        Uint8Array.fromBase64(cipher, url),
      );
      if (decoder.decode(plain) !== bodies[index]) throw new Error('round trip');
    }
  }

  async function envelopes(first, last) {
    const sealed = [];
    for (let index = first; index < last; index += 1)
      sealed.push(await encryptNoteBody(bodies[index], noteIds[index], keyText));
    for (let index = first; index < last; index += 1) {
      if ((await decryptNoteBody(sealed[index - first], noteIds[index], keyText)) !== bodies[index])
        throw new Error('round trip');
    }
    return sealed;
  }

  const sides = [bare, envelopes];
  if (typeof Uint8Array.fromBase64 === 'function') sides.push(floor);
  let sample = null;
  for (const side of sides) sample = (await side(0, Math.min(ROUND, count))) ?? sample;

  const totals = new Map(sides.map((side) => [side, 0]));
  const ratios = new Map(sides.map((side) => [side, []]));
  for (let first = 0, round = 0; first < count; first += ROUND, round += 1) {
    const last = Math.min(first + ROUND, count);
    const times = new Map();
    // Each side goes first in turn.
    for (let turn = 0; turn < sides.length; turn += 1) {
      const side = sides[(round + turn) % sides.length];
      const start = now();
      await side(first, last);
      times.set(side, now() - start);
    }
    for (const side of sides) {
      totals.set(side, totals.get(side) + times.get(side));
      ratios.get(side).push(times.get(side) / times.get(bare));
    }
  }

  const perEnvelope = (side) => (totals.get(side) / count) * 1000;
  const stages = [
    ...stageCosts(sample, bodies, noteIds),
    ['sealed and opened', perEnvelope(envelopes)],
    ['bare encrypt and decrypt', perEnvelope(bare)],
  ];
  if (totals.has(floor)) stages.push(['floor', perEnvelope(floor)]);
  const envelopeRatios = ratios.get(envelopes);
  return {
    count,
    bodyBytes,
    envelopeMs: totals.get(envelopes),
    bareMs: totals.get(bare),
    floorMs: totals.get(floor) ?? null,
    ratios: envelopeRatios,
    min: Math.min(...envelopeRatios),
    median: median(envelopeRatios),
    floorMedian: totals.has(floor) ? median(ratios.get(floor)) : null,
    stages,
  };
}

/**
 * Microseconds per envelope of the steps an envelope takes besides the cipher calls, each in a
 * loop of its own over the first round's envelopes, the collection of what they leave included:
 * the engine's cost of the format.
 */
function stageCosts(sample, bodies, noteIds) {
  const encoder = new TextEncoder();
  const decoder = new TextDecoder('utf-8', { fatal: true });
  const scratch = new Uint8Array(65536);
  const nonces = sample.map((envelope) => base64UrlToBytes(envelope.split('.')[1]));
  const sealed = sample.map((envelope) => base64UrlToBytes(envelope.split('.')[2]));
  const plain = sample.map((_, index) => encoder.encode(bodies[index]).buffer);
  const n = sample.length;
  let sink = 0;
  // One loop per step, so that each is compiled for its own calls.
  const steps = {
    'body to UTF-8'() {
      for (let index = 0; index < n; index += 1)
        sink += encoder.encodeInto(bodies[index], scratch).written;
    },
    'associated data'() {
      for (let index = 0; index < n; index += 1)
        sink += encoder.encode(NOTE_BODY_DOMAIN + noteIds[index]).length;
    },
    'base64url of nonce and ciphertext'() {
      for (let index = 0; index < n; index += 1)
        sink += `tw1.${bytesToBase64Url(nonces[index])}.${bytesToBase64Url(sealed[index])}`.length;
    },
    'split and base64url decoding'() {
      for (let index = 0; index < n; index += 1) {
        const [, nonce, ciphertext] = sample[index].split('.');
        sink += base64UrlToBytes(nonce).length + base64UrlToBytes(ciphertext).length;
      }
    },
    'UTF-8 to text'() {
      for (let index = 0; index < n; index += 1) sink += decoder.decode(plain[index]).length;
    },
  };
  const costs = [];
  for (const [name, step] of Object.entries(steps)) {
    // Best of many passes: the first ones compile, and the page's clock may count milliseconds.
    let best = Infinity;
    for (let pass = 0; pass < 12; pass += 1) {
      const start = now();
      for (let repeat = 0; repeat < 50; repeat += 1) step();
      best = Math.min(best, now() - start);
    }
    costs.push([name, (best / (50 * n)) * 1000]);
  }
  if (sink < 0) throw new Error('unreachable');
  return costs;
}

/** The lines a runner prints for a result, `where` naming the engine. */
export function reportLines(result, where) {
  const stages = result.stages.map(([name, us]) => `${name} ${us.toFixed(1)}`);
  return [
    `${where}: ${result.count} envelopes of ${result.bodyBytes} B sealed and opened in ` +
      `${result.envelopeMs.toFixed(0)} ms, bare Web Crypto ${result.bareMs.toFixed(0)} ms`,
    `per envelope, us: ${stages.join(', ')}`,
    `paired ratio min ${result.min.toFixed(2)}, median ${result.median.toFixed(2)} over ` +
      `${result.ratios.length} rounds (goal <= 1.30)`,
    ...(result.floorMedian === null
      ? []
      : [`floor (the format's steps inline) over bare: median ${result.floorMedian.toFixed(2)}`]),
    result.median <= 1.3 ? 'goal met' : 'goal missed',
  ];
}
