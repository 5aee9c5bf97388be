import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  importStateKey,
  markRecordingSourceEntries,
  scanSummaryText,
  selectImportCandidates,
} from '../../../web/src/recordings/recording_source_state.js';

const sha = (c) => c.repeat(64);
const item = (c, extra = {}) => ({
  itemId: `i-${c}`,
  name: `${c}.m4a`,
  byteLength: 10,
  sha256: sha(c),
  ...extra,
});

test('the key is the three-element array written without spaces', () => {
  assert.equal(
    importStateKey('s', 'https://h.example/api/transfers', 'twv1.x'),
    'recording-source-v1:["s","https://h.example/api/transfers","twv1.x"]',
  );
});

test('candidates: new, well-formed fingerprints, one per fingerprint, in scan order', () => {
  const state = {
    initialized: true,
    entries: [
      { sha256: sha('a'), state: 'skipped' },
      { sha256: sha('b'), state: 'submitted' },
    ],
  };
  const cases = [
    ['no state is a first scan', null, [item('c')], true, ['c']],
    ['initialized must be exactly true', { initialized: 1, entries: [] }, [item('c')], true, ['c']],
    ['settled in either state', state, [item('a'), item('b'), item('c')], false, ['c']],
    [
      'a renamed skipped file stays settled',
      state,
      [item('a', { name: 'new name.m4a' })],
      false,
      [],
    ],
    [
      'the first of a fingerprint wins',
      state,
      [item('c'), item('c', { itemId: 'copy' }), item('d')],
      false,
      ['c', 'd'],
    ],
    ['upper-case fingerprint', state, [item('c', { sha256: 'C'.repeat(64) })], false, []],
    ['short fingerprint', state, [item('c', { sha256: 'c'.repeat(63) })], false, []],
    ['empty file', state, [item('c', { byteLength: 0 })], false, []],
    ['1,999,999,999 bytes', state, [item('c', { byteLength: 1_999_999_999 })], false, ['c']],
    ['2,000,000,000 bytes', state, [item('c', { byteLength: 2_000_000_000 })], false, []],
    ['fractional size', state, [item('c', { byteLength: 1.5 })], false, []],
  ];
  for (const [name, stored, items, firstScan, expected] of cases) {
    const result = selectImportCandidates(stored, items);
    assert.equal(result.firstScan, firstScan, name);
    assert.deepEqual(
      result.candidates.map((c) => c.itemId.slice(2)),
      expected,
      name,
    );
  }
  assert.equal(
    selectImportCandidates(state, [item('c'), item('c', { itemId: 'i-copy' })]).candidates[0]
      .itemId,
    'i-c',
  );
});

test('marking keeps places, never turns submitted into skipped, appends in order', () => {
  const stored = {
    version: 1,
    initialized: false,
    entries: [
      { sha256: sha('a'), state: 'submitted', at: 1, taskId: 't-a' },
      { sha256: sha('b'), state: 'skipped', at: 1 },
    ],
  };
  const skipped = markRecordingSourceEntries(
    stored,
    [item('a'), item('c'), item('b')],
    'skipped',
    9,
  );
  assert.deepEqual(skipped, {
    version: 1,
    initialized: true,
    entries: [
      { sha256: sha('a'), state: 'submitted', at: 1, taskId: 't-a' },
      { sha256: sha('b'), state: 'skipped', at: 9 },
      { sha256: sha('c'), state: 'skipped', at: 9 },
    ],
  });
  const submitted = markRecordingSourceEntries(
    skipped,
    [
      { sha256: sha('a'), taskId: 't-2' },
      { sha256: sha('b'), taskId: '' },
    ],
    'submitted',
    10,
  );
  assert.deepEqual(submitted.entries.slice(0, 2), [
    { sha256: sha('a'), state: 'submitted', at: 10, taskId: 't-2' },
    { sha256: sha('b'), state: 'submitted', at: 10 },
  ]);
  assert.deepEqual(markRecordingSourceEntries(null, [], 'skipped', 5), {
    version: 1,
    initialized: true,
    entries: [],
  });
  assert.equal(stored.entries[1].at, 1, 'the given state is not changed');
  assert.throws(() => markRecordingSourceEntries(null, [], 'done'), {
    message: 'invalid_scan_state',
  });
  assert.throws(() => markRecordingSourceEntries(null, [item('a'), { sha256: 'x' }], 'skipped'), {
    message: 'invalid_recording_fingerprint',
  });
});

test('the pass summary', () => {
  const pass = { chooserOpen: false, found: 0, saved: 0, skipped: 0, truncated: false };
  for (const [fields, text] of [
    [{}, '没有新的录音，不会重复生成笔记。'],
    [{ found: 25, saved: 20 }, '发现 25 份新增，已保存 20 份任务，其余下次点击继续。'],
    [{ found: 5, saved: 5 }, '发现 5 份新增，已保存 5 份任务。'],
    [{ chooserOpen: true, found: 35 }, '首次扫描：请在下方选择历史录音。'],
    [
      { skipped: 2, truncated: true },
      '没有新的录音，不会重复生成笔记。 2 项仍在写入或不可读取，未处理。 来源较大，本次扫描已到安全上限；请缩小授权范围。',
    ],
  ]) {
    assert.equal(scanSummaryText({ ...pass, ...fields }), text);
  }
});
