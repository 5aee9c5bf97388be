// The relay address the interface builds against the native queues' own check, through the real
// native core host: generated server addresses (internationalised names, "_", trailing dots,
// punycode that is and is not valid, loopback and other hosts, every path character) go through
// the interface's transferBaseUrl, and every address it answers must pass natively. On texts
// that are their own serialisation the native check must answer exactly what the standard's
// parser (Node's own) and the address rules answer.
//
// Node's parser differs from the standard in four ways, where the web view (ICU, as the native
// side) does not: it applies the bidi rule to right-to-left labels only ("1.אב" parses), it takes
// a Punycode label whose delimiter comes first ("xn---ckwb"), it keeps an "xn--" label that
// decodes to ASCII alone ("xn--9k-"), and it can leave a "." segment in a path ("/x/.b/./c").
// Addresses with one of these are checked one way only (native accepts nothing the standard
// refuses); the native table of refused addresses holds such cases.

import assert from 'node:assert/strict';
import { domainToASCII, domainToUnicode } from 'node:url';
import { after, describe, test } from 'node:test';

import { transferBaseUrl } from '../../../web/src/relay/transfer_client.js';
import { coreHostUnavailable, startCoreHost } from '../store/support/core_host.mjs';
import { V } from './support/queue_fixtures.mjs';

const TRANSFERS = '/api/transfers';
const ROUNDS = 1500;

// The address rules as the standard's own parser reads them.
function acceptedByStandard(text) {
  let url;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  if (Buffer.byteLength(text) > 2048) return false;
  if (/[\\\u0000-\u001f\u007f-\u009f]/u.test(text)) return false;
  if (url.username !== '' || url.password !== '') return false;
  if (/[?#]/.test(text.slice(text.indexOf('//') + 2))) return false;
  if (!url.pathname.endsWith(TRANSFERS) || url.pathname.includes('%')) return false;
  if (text.includes('..')) return false;
  if (url.protocol === 'https:') return true;
  return url.protocol === 'http:' && ['localhost', '127.0.0.1', '[::1]'].includes(url.hostname);
}

// A name holding a right-to-left character once decoded (the right-to-left blocks).
const RIGHT_TO_LEFT =
  /[\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufeff\u{10800}-\u{10fff}\u{1e800}-\u{1efff}]/u;
// An "xn--" label is the standard's only when it decodes to a label with a non-ASCII character
// that encodes back to it.
const isAceRoundTrip = (label) => {
  const decoded = domainToUnicode(label);
  return /[^\0-\x7f]/.test(decoded) && domainToASCII(decoded) === label;
};
const hasSpoiltAce = (hostname) =>
  hostname.split('.').some((label) => label.startsWith('xn--') && !isAceRoundTrip(label));
function nodeParsesOtherwise(text) {
  const { hostname, pathname } = new URL(text);
  return (
    pathname.split('/').includes('.') ||
    RIGHT_TO_LEFT.test(domainToUnicode(hostname)) ||
    hasSpoiltAce(hostname)
  );
}

function isOwnSerialisation(text) {
  try {
    return new URL(text).href === text;
  } catch {
    return false;
  }
}

function interfaceBase(serverUrl) {
  try {
    return transferBaseUrl({ serverUrl, serverToken: 'token', vaultKey: 'key' });
  } catch (error) {
    assert.ok(
      ['invalid_transfer_server', 'transfer_not_configured'].includes(error.code),
      `${serverUrl}: ${error}`,
    );
    return null;
  }
}

// A fixed seed, so a failing round can be replayed.
function generator(seed) {
  // mulberry32: 32-bit steps, so no precision is lost in a double.
  const next = (n) => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return Math.floor((((t ^ (t >>> 14)) >>> 0) / 2 ** 32) * n);
  };
  const pick = (items) => items[next(items.length)];
  const chars = (alphabet, min, max) =>
    Array.from({ length: min + next(max - min + 1) }, () => pick([...alphabet])).join('');

  const ascii = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789';
  const unicode = [
    'äöüßéèçñåøæ',
    'αβγδεζηθλμπσςΣ',
    'абвгдежзийклмн',
    '中文网络同步笔记云端',
    'ひらがなカタカナ',
    '한국어동기화',
    'हिन्दी',
    'שלום',
    'مرحبا',
    '😀🎉',
    'ｆｕｌｌ',
  ];
  const asciiLabel = () => {
    switch (next(6)) {
      case 0:
        return chars(`${ascii}-_`, 1, 12);
      case 1:
        return chars(`${ascii}!$&'()*+,;=\`{}~"-_`, 1, 8);
      case 2:
        return `${chars(ascii, 1, 4)}--${chars(ascii, 1, 4)}`;
      case 3:
        return chars('0123456789', 1, 3);
      default:
        return chars(`${ascii}-`, 1, 10);
    }
  };
  const unicodeLabel = () => {
    const label = chars(pick(unicode), 1, 6);
    // Now and then a joiner, a combining mark or a Latin letter in the same label.
    switch (next(8)) {
      case 0:
        return `${label}\u200d${label}`;
      case 1:
        return `\u0301${label}`;
      case 2:
        return `${label}${chars(ascii, 1, 3)}`;
      default:
        return label;
    }
  };
  // The ASCII form of a Unicode label, as it is, cased, or spoilt in the ways Node lets pass.
  // (Other spoilt forms decode to arbitrary code points, whose status depends on the Unicode
  // version of the parser: the native table has those.)
  const punycodeLabel = () => {
    const encoded = domainToASCII(unicodeLabel());
    if (!encoded.startsWith('xn--')) return encoded;
    switch (next(6)) {
      case 0:
        return encoded.toUpperCase();
      case 1:
        return `${encoded}-`;
      case 2:
        return encoded.includes('-', 4) ? encoded : `xn---${encoded.slice(4)}`;
      default:
        return encoded;
    }
  };
  const domain = () => {
    const labels = Array.from({ length: 1 + next(3) }, () =>
      pick([asciiLabel, asciiLabel, unicodeLabel, punycodeLabel])(),
    );
    labels.push(pick(['example', 'com', 'xn--fiqs8s', 'ORG', '中国', 'local_test']));
    return labels.join('.') + (next(5) === 0 ? '.' : '');
  };
  const host = () =>
    next(5) === 0
      ? pick([
          'localhost',
          'LOCALHOST',
          'localhost.',
          '127.0.0.1',
          '127.0.0.2',
          '[::1]',
          '[0:0::1]',
          `${next(256)}.${next(256)}.${next(256)}.${next(256)}`,
          '[2001:db8::1]',
        ])
      : domain();
  const segment = () =>
    next(12) === 0
      ? pick(['%41', 'a b', 'é', '..', '.', '{x}', '`', '"', '<>', '\\'])
      : chars(`${ascii}-._~!$&'()*+,;=:@[]^|`, 1, 8);
  const path = () => {
    const segments = Array.from({ length: next(4) }, segment);
    const text = segments.length ? `/${segments.join('/')}` : '';
    return text + pick(['', '', '/']);
  };
  return () => {
    const scheme = pick(['https', 'https', 'https', 'http', 'HTTPS']);
    const port = pick(['', '', '', ':443', ':80', `:${1 + next(65535)}`]);
    return `${scheme}://${host()}${port}${path()}`;
  };
}

const unavailable = coreHostUnavailable();

if (unavailable) {
  test('relay addresses over the native core', { skip: unavailable }, () => {});
} else {
  describe('relay addresses over the native core', () => {
    let host;
    after(() => host?.close());

    // The scope check runs first; a record operation on no record then fails on its own code.
    const nativeAccepts = async (destination) => {
      try {
        await host.invoke('native_download_pause', {
          request: { destination, vaultId: V, id: '' },
        });
        assert.fail(`a pause of no record was answered: ${destination}`);
      } catch (error) {
        assert.equal(typeof error, 'string', destination);
        return error !== 'invalid_transfer_server';
      }
    };

    test('every address the interface builds passes, and own serialisations pass as the standard says', async () => {
      host = await startCoreHost();
      const serverAddress = generator(20260601);
      const built = new Set();
      const candidates = new Set();
      for (let round = 0; round < ROUNDS; round += 1) {
        const server = serverAddress();
        const base = interfaceBase(server);
        if (base !== null) {
          assert.ok(acceptedByStandard(base), `the interface built ${base} from ${server}`);
          built.add(base);
        }
        candidates.add(`${server.replace(/\/$/, '')}${TRANSFERS}`);
      }
      const texts = [...new Set([...built, ...candidates])];
      const answers = await Promise.all(texts.map(nativeAccepts));
      const accepted = new Map(texts.map((text, i) => [text, answers[i]]));

      const refusedBuilt = [...built].filter(
        (base) => !accepted.get(base) && !nodeParsesOtherwise(base),
      );
      assert.deepEqual(refusedBuilt, [], 'addresses of the interface refused natively');
      for (const text of texts) {
        if (accepted.get(text)) assert.ok(acceptedByStandard(text), `only native accepts ${text}`);
        if (isOwnSerialisation(text) && !nodeParsesOtherwise(text)) {
          assert.equal(accepted.get(text), acceptedByStandard(text), text);
        }
      }
      // The generator reaches the cases that matter, and what Node lets pass is refused.
      const reached = (what, predicate) =>
        assert.ok(
          [...built].some((base) => accepted.get(base) && predicate(new URL(base))),
          `no address built and accepted with ${what}`,
        );
      reached('an "xn--" label', (url) => /(^|\.)xn--/.test(url.hostname));
      reached('a right-to-left label', (url) => RIGHT_TO_LEFT.test(domainToUnicode(url.hostname)));
      reached('"_" in the host', (url) => url.hostname.includes('_'));
      reached('a trailing dot', (url) => url.hostname.endsWith('.'));
      reached('"|", "[", "]" or "^" in the path', (url) => /[|[\]^]/.test(url.pathname));
      assert.ok(built.size > ROUNDS / 3, `only ${built.size} addresses built`);
      const spoilt = texts.filter(
        (text) => URL.canParse(text) && hasSpoiltAce(new URL(text).hostname),
      );
      assert.ok(spoilt.length > 0, 'no spoilt "xn--" label generated');
      assert.deepEqual(
        spoilt.filter((text) => accepted.get(text)),
        [],
        'spoilt "xn--" labels accepted',
      );
    });

    test('addresses the interface builds from names users type pass', async () => {
      host ??= await startCoreHost();
      const servers = [
        'https://bücher.example',
        'https://同步.中国/notes/',
        'https://xn--bcher-kva.example:8443/',
        'https://my_relay.example.com',
        'https://relay.example.com./',
        'https://relay.example/a|b/[v2]/x^y/',
        'http://localhost:8787/',
        'http://[::1]:8787',
      ];
      for (const server of servers) {
        const base = interfaceBase(server);
        assert.ok(base, server);
        assert.equal(await nativeAccepts(base), true, base);
      }
    });
  });
}
