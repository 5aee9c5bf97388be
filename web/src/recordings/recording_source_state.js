// What a recording source has already settled, per source and sync space, in one meta entry:
//
//   key    "recording-source-v1:" + JSON.stringify([sourceId, destination, vaultId])
//   value  {version: 1, initialized, entries: [{sha256, state, at, taskId?}]}
//
// One entry per content fingerprint; entries are never removed, keep their place when rewritten,
// and a "submitted" one never turns "skipped". A new server address or vault key is a new key,
// so every source starts afresh there.

import { fillText } from '../relay/relay_texts.js';
import { MAX_RECORDING_BYTES } from './recording_constants.js';

const KEY_PREFIX = 'recording-source-v1:';
const FINGERPRINT = /^[0-9a-f]{64}$/;
const ENTRY_STATES = new Set(['skipped', 'submitted']);

/**
 * @typedef {{sha256: string, state: 'skipped' | 'submitted', at: number, taskId?: string}} RecordingSourceImportEntry
 * @typedef {{version: 1, initialized: boolean, entries: RecordingSourceImportEntry[]}} RecordingSourceImportState
 */

/**
 * @param {string} sourceId
 * @param {string} destination the relay base of the sync space
 * @param {string} vaultId
 */
export const importStateKey = (sourceId, destination, vaultId) =>
  KEY_PREFIX + JSON.stringify([sourceId, destination, vaultId]);

/** @param {any} state */
const storedEntries = (state) => (Array.isArray(state?.entries) ? state.entries : []);

/** @param {unknown} value */
export const isFingerprint = (value) => typeof value === 'string' && FINGERPRINT.test(value);

/**
 * The scan items not yet settled in this sync space, in scan order, one per fingerprint.
 * @param {any} state the stored state, or none
 * @param {any[]} items the scan's candidates
 * @returns {{firstScan: boolean, candidates: any[]}}
 */
export function selectImportCandidates(state, items) {
  const settled = new Set(storedEntries(state).map((entry) => entry?.sha256));
  const seen = new Set();
  const candidates = [];
  for (const item of Array.isArray(items) ? items : []) {
    const sha256 = item?.sha256;
    if (!isFingerprint(sha256)) continue;
    const fresh = !seen.has(sha256);
    seen.add(sha256);
    const sized =
      Number.isSafeInteger(item.byteLength) &&
      item.byteLength >= 1 &&
      item.byteLength <= MAX_RECORDING_BYTES;
    if (fresh && sized && !settled.has(sha256)) candidates.push(item);
  }
  return { firstScan: state?.initialized !== true, candidates };
}

/**
 * The state with these items settled as newState, all at one time.
 * @param {any} state the stored state, or none
 * @param {{sha256: string, taskId?: string}[]} items
 * @param {'skipped' | 'submitted'} newState
 * @param {number} [at]
 * @returns {RecordingSourceImportState}
 */
export function markRecordingSourceEntries(state, items, newState, at = Date.now()) {
  if (!ENTRY_STATES.has(newState)) throw new Error('invalid_scan_state');
  const entries = storedEntries(state).slice();
  const positions = new Map();
  entries.forEach((entry, index) => {
    if (!positions.has(entry?.sha256)) positions.set(entry?.sha256, index);
  });
  for (const item of items) {
    const sha256 = item?.sha256;
    if (!isFingerprint(sha256)) throw new Error('invalid_recording_fingerprint');
    const position = positions.get(sha256);
    if (
      position !== undefined &&
      entries[position]?.state === 'submitted' &&
      newState === 'skipped'
    ) {
      continue;
    }
    const entry = { sha256, state: newState, at };
    if (typeof item.taskId === 'string' && item.taskId !== '') entry.taskId = item.taskId;
    if (position === undefined) {
      positions.set(sha256, entries.length);
      entries.push(entry);
    } else {
      entries[position] = entry;
    }
  }
  return { version: 1, initialized: true, entries };
}

/** Texts of the recording-source section; braces mark an inserted value. */
export const recordingSourceTexts = Object.freeze({
  failed: '未完成，已选择的源文件没有被修改或删除。',
  noSources: '先添加一个录音来源，只读取你授权的文件。',
  remove: '移除来源',
  removeConfirm: '不再扫描这个录音来源？原录音和已生成的笔记不会删除。',
  chooseFolder: '请选择录音文件夹。',
  chooseFolderOrMemos: '请选择录音文件夹，或连接 Mac 语音备忘录。',
  checking: '正在检查 {name}… 本机指纹判重，不消耗模型 Token。',
  submitting: '正在检查并提交 {k} / {m}… 判重不调用 AI。',
  chooserOpen: '首次扫描：请在下方选择历史录音。',
  found: '发现 {found} 份新增，已保存 {saved} 份任务',
  moreNextTime: '，其余下次点击继续',
  nothingNew: '没有新的录音，不会重复生成笔记。',
  skippedSuffix: ' {n} 项仍在写入或不可读取，未处理。',
  truncatedSuffix: ' 来源较大，本次扫描已到安全上限；请缩小授权范围。',
  historyHeading: '{name} · 首次发现 {n} 份录音',
  historyNote:
    '选择需要补整理的历史录音。未选择的将略过，以后只检查新增。每批最多 20 份。旧版已整理过的录音请勿重复勾选，旧版没有内容去重记录。',
  historyLimit: '每批最多选择 20 份，其他历史录音以后仍可手动导入。',
  processSelected: '整理所选，略过其他历史',
  skipExisting: '跳过现有，仅以后新增',
  nothingSelected: '请勾选历史录音，或点击“跳过现有，仅以后新增”。',
  selectedSaved: '已保存 {n} 份整理任务，以后点击只检查新增。已有相同内容会复用原任务。',
  existingSkipped: '已记住现有录音，以后只检查新增；源文件未改动。',
});

/**
 * The status line at the end of a scan pass.
 * @param {{chooserOpen: boolean, found: number, saved: number, skipped: number, truncated: boolean}} pass
 */
export function scanSummaryText({ chooserOpen, found, saved, skipped, truncated }) {
  const t = recordingSourceTexts;
  let text;
  if (chooserOpen) text = t.chooserOpen;
  else if (found > 0) {
    text = `${fillText(t.found, { found, saved })}${found > saved ? t.moreNextTime : ''}。`;
  } else text = t.nothingNew;
  if (skipped !== 0) text += fillText(t.skippedSuffix, { n: skipped });
  if (truncated) text += t.truncatedSuffix;
  return text;
}
