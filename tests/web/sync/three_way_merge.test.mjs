// The three-way merge: its rules, its tokens, its limits, and the stripping of common text,
// which must give the library's own answer whenever the library could afford the whole texts.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { diff3Merge } from '../../../web/node_modules/node-diff3/dist/diff3.mjs';
import {
  MERGE_LIMITS,
  mergeNoteText,
  tokenizeForMerge,
} from '../../../web/src/sync/three_way_merge.js';

const IMAGE = '![猫](attachment:0f8fad5b-d9cb-469f-a165-70867728950e)';
const IMAGE_RENAMED = '![小猫](attachment:0f8fad5b-d9cb-469f-a165-70867728950e)';
const IMAGE_OTHER_ID = '![猫](attachment:7c9e6679-7425-40de-944b-e07fc1f90ae7)';

/** The merge as written, on whole texts: rules 1 to 4, then the library on all tokens. */
function untrimmedMerge(base, local, remote) {
  if (local === remote) return { clean: true, text: local, reason: 'identical' };
  if (local === base) return { clean: true, text: remote, reason: 'remote-only' };
  if (remote === base) return { clean: true, text: local, reason: 'local-only' };
  if (typeof base !== 'string') return { clean: false, reason: 'missing-base' };
  const blocks = diff3Merge(
    tokenizeForMerge(local),
    tokenizeForMerge(base),
    tokenizeForMerge(remote),
    { excludeFalseConflicts: true },
  );
  if (blocks.some((block) => block.conflict)) return { clean: false, reason: 'overlapping-edits' };
  return {
    clean: true,
    text: blocks.map((block) => block.ok.join('')).join(''),
    reason: 'non-overlapping-edits',
  };
}

/** A library call that counts its uses. */
function countingLibrary() {
  const spy = (...args) => {
    spy.calls += 1;
    return diff3Merge(...args);
  };
  spy.calls = 0;
  return spy;
}

describe('mergeNoteText', () => {
  const cases = [
    [
      'base null, both sides equal',
      null,
      'same',
      'same',
      { clean: true, text: 'same', reason: 'identical' },
    ],
    ['base null, sides differ', null, 'one', 'two', { clean: false, reason: 'missing-base' }],
    ['only the remote changed', 'a', 'a', 'b', { clean: true, text: 'b', reason: 'remote-only' }],
    [
      'only the local side changed',
      'a',
      'b',
      'a',
      { clean: true, text: 'b', reason: 'local-only' },
    ],
    [
      'a line on top and a line at the end',
      'one\ntwo\nthree',
      'zero\none\ntwo\nthree',
      'one\ntwo\nthree\nfour',
      { clean: true, text: 'zero\none\ntwo\nthree\nfour', reason: 'non-overlapping-edits' },
    ],
    [
      'different words at one place',
      'the cat',
      'the black cat',
      'the white cat',
      { clean: false, reason: 'overlapping-edits' },
    ],
    [
      'the same word at one place',
      'the cat',
      'the black cat',
      'the black cat!',
      { clean: true, text: 'the black cat!', reason: 'non-overlapping-edits' },
    ],
    [
      'the same insertion on both sides',
      'ab',
      'aXb',
      'aXbY',
      { clean: true, text: 'aXbY', reason: 'non-overlapping-edits' },
    ],
    ['an empty base', '', 'local', 'remote', { clean: false, reason: 'overlapping-edits' }],
    [
      'an image renamed on one side, its id changed on the other',
      `before\n${IMAGE}\nafter`,
      `before\n${IMAGE_RENAMED}\nafter`,
      `before\n${IMAGE_OTHER_ID}\nafter`,
      { clean: false, reason: 'overlapping-edits' },
    ],
    [
      'an image renamed on one side, text added on the other',
      `before\n${IMAGE}\nafter`,
      `before\n${IMAGE_RENAMED}\nafter`,
      `before\n${IMAGE}\nafter!`,
      { clean: true, text: `before\n${IMAGE_RENAMED}\nafter!`, reason: 'non-overlapping-edits' },
    ],
    [
      'an emoji changed next to text changed on the other side',
      'a😀b',
      'a😃b',
      'a😀bc',
      { clean: true, text: 'a😃bc', reason: 'non-overlapping-edits' },
    ],
  ];
  for (const [name, base, local, remote, expected] of cases) {
    test(name, () => assert.deepEqual(mergeNoteText(base, local, remote), expected));
  }

  test('an image reference is one token: it is never merged halfway', () => {
    assert.deepEqual(tokenizeForMerge(`a${IMAGE}b`), ['a', IMAGE, 'b']);
    assert.deepEqual(tokenizeForMerge('x😀\uD800'), ['x', '😀', '\uD800']);
    // Character tokens would merge the name change with the id change into a broken reference.
    const blocks = diff3Merge([...IMAGE_RENAMED], [...IMAGE], [...IMAGE_OTHER_ID], {
      excludeFalseConflicts: true,
    });
    assert.ok(
      blocks.every((block) => block.ok),
      'as characters the two edits do not even meet',
    );
  });
});

describe('limits', () => {
  const text = (length, letter) => letter.repeat(length);

  test('three texts over 200,000 code points are too large without calling the library', () => {
    const library = countingLibrary();
    const result = mergeNoteText(text(100_000, 'a'), text(50_000, 'b'), text(50_001, 'c'), {
      diff3Merge: library,
    });
    assert.deepEqual(result, { clean: false, reason: 'too-large' });
    assert.equal(library.calls, 0);
  });

  test('at 200,000 code points the merge runs', () => {
    const library = countingLibrary();
    const base = 'x'.repeat(99_998) + 'ab';
    const result = mergeNoteText(base, 'x'.repeat(49_999) + 'a', 'x'.repeat(49_999) + 'b', {
      diff3Merge: library,
    });
    assert.equal(library.calls, 1);
    assert.equal(result.reason, 'overlapping-edits');
  });

  test('code points are counted, not UTF-16 units', () => {
    const emoji = (count) => '😀'.repeat(count);
    const library = countingLibrary();
    // 210,000 UTF-16 units but 105,000 code points.
    const result = mergeNoteText(
      emoji(35_000),
      emoji(17_500) + 'L' + emoji(17_500),
      emoji(17_501) + 'R' + emoji(17_499),
      {
        diff3Merge: library,
      },
    );
    assert.equal(result.text, emoji(17_500) + 'L' + emoji(1) + 'R' + emoji(17_499));
    assert.equal(library.calls, 1);
  });

  test('edits far apart in a large note of varied text merge, the library seeing only the edits', () => {
    let seed = 7;
    const random = () => (seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff;
    const base = Array.from(
      { length: 40_000 },
      () => 'abcdefghij klmnop\n'[Math.floor(random() * 18)],
    ).join('');
    const seen = [];
    const library = (...args) => (seen.push(args[1].length), diff3Merge(...args));
    const result = mergeNoteText(base, 'top\n' + base, base + '\nend', { diff3Merge: library });
    assert.deepEqual(result, {
      clean: true,
      text: 'top\n' + base + '\nend',
      reason: 'non-overlapping-edits',
    });
    assert.ok(seen.reduce((sum, tokens) => sum + tokens, 0) < 200, String(seen));
  });

  test('a line added at the top and one appended at the end of a 60,000-character note merge', () => {
    const base = Array.from({ length: 3000 }, (_, index) => `line ${index} of the note\n`)
      .join('')
      .slice(0, 60_000);
    const result = mergeNoteText(base, 'new first line\n' + base, base + 'new last line\n');
    assert.equal(result.reason, 'non-overlapping-edits');
    assert.equal(result.text, 'new first line\n' + base + 'new last line\n');
  });

  test('text with no line of its own falls back to the suffix strip and its bound', () => {
    const line = 'the same line\n';
    const base = line.repeat(4000);
    const library = countingLibrary();
    const result = mergeNoteText(base, 'L' + base, base + 'R', { diff3Merge: library });
    assert.deepEqual(result, { clean: false, reason: 'too-large' });
    assert.equal(library.calls, 0);
  });

  test('the same edits near each other in that note merge', () => {
    const base = 'intro\n'.repeat(5000) + 'first line\nsecond line\n' + 'outro\n'.repeat(5000);
    const local = base.replace('first line', 'first line, edited');
    const remote = base.replace('second line', 'second line, edited');
    const result = mergeNoteText(base, local, remote);
    assert.equal(result.reason, 'non-overlapping-edits');
    assert.equal(
      result.text,
      base
        .replace('first line', 'first line, edited')
        .replace('second line', 'second line, edited'),
    );
  });
});

describe('stripping the common text', () => {
  let seed = 20240601;
  const random = () => (seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff;
  // Pieces that make token boundaries hard: references, their halves, surrogate pairs and halves.
  const pieces = [
    'a',
    'b',
    '\n',
    ' ',
    '😀',
    '\uD83D',
    '\uDE00',
    IMAGE,
    '![x](attach',
    'ment:0f8fad5b-d9cb-469f-a165-70867728950e)',
    ']',
    '![',
  ];
  const piece = () => pieces[Math.floor(random() * pieces.length)];
  const randomText = () => Array.from({ length: Math.floor(random() * 9) }, piece).join('');
  function edited(text) {
    let result = text;
    for (let edits = Math.floor(random() * 4); edits > 0; edits -= 1) {
      const at = Math.floor(random() * (result.length + 1));
      result =
        random() < 0.5
          ? result.slice(0, at) + piece() + result.slice(at)
          : result.slice(0, at) + result.slice(at + 1 + Math.floor(random() * 3));
    }
    return result;
  }
  function* triples(count) {
    for (let index = 0; index < count; index += 1) {
      const base = randomText();
      const local = random() < 0.2 ? randomText() : edited(base);
      const remote = random() < 0.2 ? randomText() : edited(base);
      yield [base, local, remote];
    }
  }

  test('gives the untrimmed merge exactly on small random inputs', () => {
    for (const [base, local, remote] of triples(30_000)) {
      assert.deepEqual(
        mergeNoteText(base, local, remote),
        untrimmedMerge(base, local, remote),
        JSON.stringify({ base, local, remote }),
      );
    }
  });

  test('with the suffix stripped too, a clean merge has the untrimmed text whenever both are clean', () => {
    let clean = 0;
    for (const [base, local, remote] of triples(30_000)) {
      const trimmed = mergeNoteText(base, local, remote, { exactSpanUnits: -1 });
      const whole = untrimmedMerge(base, local, remote);
      if (trimmed.clean && whole.clean) {
        clean += 1;
        assert.equal(trimmed.text, whole.text, JSON.stringify({ base, local, remote }));
      }
    }
    assert.ok(clean > 10_000, 'most random inputs merge cleanly');
  });

  test('merging between common lines has the untrimmed text whenever both are clean', () => {
    // Few distinct lines, so that some occur once (anchors) and some repeat; edits both of
    // whole lines and inside them.
    const lines = ['a\n', 'b\n', 'c\n', 'ab\n', '\n', 'a', 'd\n', 'e\n', 'f\n', 'g\n'];
    const line = () => lines[Math.floor(random() * lines.length)];
    const lineText = () => Array.from({ length: Math.floor(random() * 12) }, line).join('');
    function editedLines(text) {
      let result = text;
      for (let edits = Math.floor(random() * 4); edits > 0; edits -= 1) {
        const at = Math.floor(random() * (result.length + 1));
        const roll = random();
        result =
          roll < 0.3
            ? result.slice(0, at) + line() + result.slice(at)
            : roll < 0.6
              ? result.slice(0, at) + piece() + result.slice(at)
              : result.slice(0, at) + result.slice(at + 1 + Math.floor(random() * 4));
      }
      return result;
    }
    let clean = 0;
    for (let index = 0; index < 30_000; index += 1) {
      const base = lineText();
      // Half the time the two sides edit different halves of the base.
      const middle = random() < 0.5 ? Math.floor(random() * (base.length + 1)) : -1;
      const local =
        middle < 0 ? editedLines(base) : editedLines(base.slice(0, middle)) + base.slice(middle);
      const remote =
        middle < 0 ? editedLines(base) : base.slice(0, middle) + editedLines(base.slice(middle));
      const anchored = mergeNoteText(base, local, remote, { exactSpanUnits: -1 });
      const whole = untrimmedMerge(base, local, remote);
      if (anchored.clean && whole.clean) {
        clean += 1;
        assert.equal(anchored.text, whole.text, JSON.stringify({ base, local, remote }));
      }
    }
    assert.ok(clean > 10_000, `most random inputs merge cleanly (${clean})`);
  });

  test('the stripped path leaves common references and surrogate pairs whole', () => {
    const base = `${IMAGE}😀 middle 😀${IMAGE}`;
    const local = `${IMAGE}😀 middle, left 😀${IMAGE}`;
    const remote = `${IMAGE_RENAMED}😀 middle 😀${IMAGE}`;
    const result = mergeNoteText(base, local, remote, { exactSpanUnits: -1 });
    assert.deepEqual(result, {
      clean: true,
      text: `${IMAGE_RENAMED}😀 middle, left 😀${IMAGE}`,
      reason: 'non-overlapping-edits',
    });
  });

  test('work over the bound is too large without calling the library', () => {
    const library = countingLibrary();
    const base = 'a'.repeat(2000);
    const result = mergeNoteText(base, 'L' + base, base + 'R', { diff3Merge: library });
    assert.deepEqual(result, { clean: false, reason: 'too-large' });
    assert.equal(library.calls, 0);
    assert.ok(MERGE_LIMITS.work < 2 * 2000 * 2000 * 2000);
  });
});
