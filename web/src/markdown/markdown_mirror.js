// Keeps a folder chosen by the user in step with the notes, both ways: every live note is one
// Markdown file, and files other programs create, change, copy, rename or delete come back as
// notes, merged edits, conflict copies and notes in the trash. The folder is reached only through
// the native folder commands, the notes only through the store and the application's commit.

import { conflictCopyTitle } from '../sync/conflict_copy.js';
import { utf8ByteLength } from '../sync/wire_protocol.js';
import {
  CONTROL_OR_LONE_SURROGATE,
  formatMarkdownFile,
  legacyManagedFileName,
  managedFileName,
  matchScannedFiles,
  mergeMarkdownText,
  noteFromFile,
  numberedFileName,
  parseMarkdownFile,
} from './markdown_format.js';

export const SCHEDULE_DELAY_MS = 100;
/** A vanished file sends its note to the trash only on a second complete scan this much later. */
export const MISSING_CONFIRM_MS = 4_000;
const MAX_SOURCE_ID_BYTES = 128;
const INDEX_VERSION = 1;
const CODE_PATTERN = /^markdown_[a-z_]+$/;
const RECOVERABLE = new Set(['markdown_conflict', 'markdown_changed_recoverable']);
const SIZE_CODES = new Set(['markdown_file_too_large', 'markdown_too_large', 'payload_too_large']);

export const markdownMirrorMessages = Object.freeze({
  markdown_conflict: '文件正在被其他程序修改，稍后会重新合并。',
  markdown_root_changed: '笔记文件夹已改变，正在重新读取。',
  markdown_scan_limit: '文件夹内容过多，请选择专用笔记文件夹。',
  markdown_invalid_utf8: '有文件不是 UTF-8 Markdown，请转换编码后重试。',
  markdown_file_too_large: '有笔记超过单个 MD 的 2 MB 限制，仍保留在 App；其他笔记继续更新。',
  markdown_too_large: '有 MD 超过文件大小限制，原文件不变；其他笔记继续更新。',
  payload_too_large: '有笔记超过现有云端同步大小限制，原内容不变；其他笔记继续更新。',
  markdown_permission_denied: '系统拒绝访问所选文件夹，请检查权限或更换文件夹；App 中的笔记仍保留。',
  markdown_private_directory_required:
    '所选文件夹的 .tarnwick 恢复目录权限不安全，请选择其他文件夹；原笔记目录保持不变。',
  markdown_unsafe_directory: '所选文件夹是链接或路径不可用，请选择实际的笔记文件夹；原笔记目录保持不变。',
  markdown_changed_recoverable: '检测到同时保存，外部新稿已保存在文件夹的 .tarnwick/recovery 中，请核对恢复副本。',
  markdown_recovery_pending:
    '同时保存的外部新稿仍保存在原目录的 .tarnwick-write-*.tmp 中，未删除；请先检查文件夹权限。',
  markdown_note_not_mapped: '这篇笔记尚无已落盘的 Markdown 文件，请稍后再试。',
  markdown_note_unavailable: '这篇笔记已删除或不可用，未打开其他文件。',
  markdown_changed: '本地文件已经变化，请稍后重新定位，未打开其他文件。',
  markdown_reveal_failed: 'Finder 暂时无法显示这份文件，请稍后再试。',
  markdown_copy_source_unavailable: '复制文件的原笔记暂不可确认，未导入；文件内容保留，稍后会重试。',
});

export const MarkdownMirrorText = Object.freeze({
  statusFallback: '暂时无法定位本地 Markdown 文件，笔记和所选文件夹没有更改。',
  passFailed: '本地 Markdown 暂未更新，笔记已保存在 App，稍后会重试。',
  initializeFailed: '笔记文件夹暂不可用，请在设置中检查权限或选择其他文件夹。',
  chooseFolder: '先选择本地 Markdown 笔记文件夹',
  indexUnavailable: '本地文件索引暂不可用，请稍后再试',
  noteNotMapped: '这篇笔记尚无已落盘的 Markdown 文件',
});

/** A failure of the mirror: its code is also its message, as the native errors are. */
export class MarkdownMirrorError extends Error {
  constructor(code) {
    super(code);
    this.name = 'MarkdownMirrorError';
    this.code = code;
  }
}

const fail = (code) => {
  throw new MarkdownMirrorError(code);
};

/** The code of a failure; a native error with a ": " detail is not one of ours. */
export function markdownErrorCode(error) {
  if (typeof error === 'string' && CODE_PATTERN.test(error)) return error;
  if (error && typeof error === 'object' && typeof error.code === 'string' && error.code !== '') return error.code;
  return 'markdown_unavailable';
}

export function markdownStatusMessage(error) {
  const code = typeof error === 'string' ? error : error?.code;
  return (typeof code === 'string' && markdownMirrorMessages[code]) || MarkdownMirrorText.statusFallback;
}

/** Paths grouped by their NFC lower-case form, so new names avoid case and normalisation twins. */
export function createFoldedPathSet(paths = []) {
  const groups = new Map();
  const fold = (path) => path.normalize('NFC').toLowerCase();
  const set = {
    add(path) {
      const key = fold(path);
      if (!groups.has(key)) groups.set(key, new Set());
      groups.get(key).add(path);
    },
    delete(path) {
      const key = fold(path);
      groups.get(key)?.delete(path);
      if (groups.get(key)?.size === 0) groups.delete(key);
    },
    has(path, ignore) {
      for (const used of groups.get(fold(path)) ?? []) if (used !== ignore) return true;
      return false;
    },
  };
  for (const path of paths) set.add(path);
  return set;
}

const indexKey = (rootId) => `markdownFileIndex:${rootId}`;
const baseKey = (rootId, noteId) => `markdownFileBase:${rootId}:${noteId}`;
const copySourceKey = (rootId, noteId) => `markdownCopySource:${rootId}:${noteId}`;
const isPurged = (note) => note?.purgedAt != null;
const isDeleted = (note) => Boolean(note) && (isPurged(note) || (note.deletedAt != null && note.deletedAt !== 0));
const isLive = (note) => Boolean(note) && !isDeleted(note);
const isText = (value) => typeof value === 'string';
const isMissing = (entry) => entry.missingSince !== null && entry.missingSince !== undefined;
const liveEntry = (entry) => (entry && entry.trashed !== true ? entry : null);

function validSourceId(source, id) {
  return (
    isText(source) &&
    source.trim() !== '' &&
    !CONTROL_OR_LONE_SURROGATE.test(source) &&
    source !== id &&
    utf8ByteLength(source) <= MAX_SOURCE_ID_BYTES
  );
}

function readIndex(stored) {
  const entries = new Map();
  const valid =
    stored?.version === INDEX_VERSION &&
    stored.entries !== null &&
    typeof stored.entries === 'object' &&
    !Array.isArray(stored.entries);
  if (!valid) return entries;
  for (const [noteId, entry] of Object.entries(stored.entries))
    if (entry && typeof entry === 'object' && isText(entry.path)) entries.set(noteId, { ...entry });
  return entries;
}

/**
 * @param {object} options
 * @param {{getAllNotes: Function, getNote: Function, getMeta: Function, setMeta: Function,
 *   scrubPurgedNoteCaches?: Function}} options.store
 * @param {(note: object, expected: object | null) => Promise<boolean>} options.commit
 * @param {(command: string, request: object) => Promise<any>} options.invoke
 * @param {boolean} options.supported
 * @param {() => Promise<unknown>} [options.beforeScan]
 * @param {() => boolean} [options.isBusy]
 * @param {(status: object) => void} [options.onStatus]
 * @param {() => number} [options.now]
 * @param {() => string} [options.newId]
 */
export function createMarkdownMirror(options) {
  const {
    store,
    commit,
    invoke,
    supported = false,
    beforeScan = async () => {},
    isBusy = () => false,
    onStatus = () => {},
    now = () => Date.now(),
    newId = () => globalThis.crypto.randomUUID(),
    setTimeoutImpl = (callback, ms) => globalThis.setTimeout(callback, ms),
    clearTimeoutImpl = (handle) => globalThis.clearTimeout(handle),
  } = options;

  let config = { supported, enabled: false, directory: null, rootId: null };
  let index = new Map();
  let indexRoot = null;
  let error = null;
  let lastUpdatedAt = null;
  let quiesced = false;
  let stopped = false;
  let timer = null;
  let chain = Promise.resolve();
  let tasks = 0;
  let activeRun = null;
  let runRequested = false;
  let fullRequested = false;
  const dirty = new Set();

  const copyConfig = () => ({ ...config });
  const report = (state, extra = {}) =>
    onStatus({ config: copyConfig(), linked: index.size, lastUpdatedAt, error, state, ...extra });

  function adopt(answer) {
    const text = (value) => (isText(value) && value !== '' ? value : null);
    config = {
      supported: supported && answer?.supported === true,
      enabled: answer?.enabled === true,
      directory: text(answer?.directory),
      rootId: text(answer?.rootId),
    };
  }

  function enqueue(task) {
    tasks += 1;
    const result = chain.then(() => task());
    const settle = () => {
      tasks -= 1;
    };
    chain = result.then(settle, settle);
    return result;
  }

  async function loadIndex(rootId) {
    if (indexRoot === rootId) return;
    index = readIndex(await store.getMeta(indexKey(rootId), null));
    indexRoot = rootId;
  }

  const saveIndex = (rootId) =>
    store.setMeta(indexKey(rootId), { version: INDEX_VERSION, entries: Object.fromEntries(index) });

  function cancelTimer() {
    if (timer !== null) clearTimeoutImpl(timer);
    timer = null;
  }

  function schedule(noteId, full = false) {
    if (noteId !== null && noteId !== undefined) dirty.add(noteId);
    if (full) fullRequested = true;
    runRequested = true;
    if (quiesced || stopped) return;
    cancelTimer();
    timer = setTimeoutImpl(() => {
      timer = null;
      void run(false);
    }, SCHEDULE_DELAY_MS);
  }

  function run(full) {
    runRequested = true;
    if (full) fullRequested = true;
    if (quiesced || stopped) return chain;
    if (activeRun) return activeRun;
    const task = enqueue(async () => {
      if (quiesced || stopped) return;
      const fullPass = fullRequested;
      fullRequested = false;
      runRequested = false;
      await guardedPass(fullPass);
    });
    activeRun = task.finally(() => {
      activeRun = null;
      if (runRequested && !stopped) schedule(null, fullRequested);
    });
    return activeRun;
  }

  async function guardedPass(full) {
    try {
      await pass(full);
    } catch (failure) {
      error = markdownErrorCode(failure);
      report('error', { message: markdownMirrorMessages[error] ?? MarkdownMirrorText.passFailed });
    }
  }

  async function scrub(noteId, rootId) {
    if (typeof store.scrubPurgedNoteCaches === 'function') await store.scrubPurgedNoteCaches(noteId);
    await store.setMeta(baseKey(rootId, noteId), null);
  }

  async function baseBody(rootId, noteId) {
    const stored = await store.getMeta(baseKey(rootId, noteId), null);
    return isText(stored?.body) ? stored.body : null;
  }

  async function classify(rootId, note, entry) {
    if (entry.nameMode === 'managed' || entry.nameMode === 'manual') return;
    const body = (await baseBody(rootId, note.id)) ?? note.body;
    entry.nameMode = entry.path === (await legacyManagedFileName({ id: note.id, body })) ? 'managed' : 'manual';
  }

  // One pass over the folder (full passes) and the notes; `counts` collects what it did.
  async function pass(full) {
    if (stopped || quiesced || !config.enabled || !config.rootId || isBusy()) return;
    await beforeScan();
    if (isBusy()) return;
    const { rootId } = config;
    await loadIndex(rootId);

    const counts = { imported: 0, written: 0, renamed: 0, conflicts: 0, deleted: 0, skippedPurged: 0 };
    let fullAsked = false;
    const askFull = () => {
      fullAsked = true;
      fullRequested = true;
    };
    error = null;
    report('working');
    const used = createFoldedPathSet([...index.values()].filter((entry) => !entry.trashed).map((e) => e.path));

    async function record(noteId, body, answer, extra = {}) {
      if (isPurged(await store.getNote(noteId))) {
        if (typeof store.scrubPurgedNoteCaches === 'function') await store.scrubPurgedNoteCaches(noteId);
        return;
      }
      await store.setMeta(baseKey(rootId, noteId), { body });
      const old = index.get(noteId);
      const entry = {
        ...(old ?? { nameMode: 'manual' }),
        ...extra,
        path: answer.path,
        hash: answer.hash,
        version: answer.version,
        missingSince: null,
        trashed: false,
      };
      const pending = old?.pendingRename;
      if (pending && pending.to === answer.path && pending.hash === answer.hash) {
        entry.managedFilename = pending.managedFilename;
        delete entry.pendingRename;
      }
      index.set(noteId, entry);
    }

    async function checkSource(sourceId) {
      const source = await store.getNote(sourceId);
      if (!source) {
        error = 'markdown_copy_source_unavailable';
        return false;
      }
      if (isPurged(source)) {
        counts.skippedPurged += 1;
        await scrub(sourceId, rootId);
        return false;
      }
      return true;
    }

    async function importFile(noteId, note, base, source, file) {
      let id = noteId;
      let current = note ?? null;
      let body = file.body;
      const asConflictCopy = () => {
        id = newId();
        current = null;
        body = conflictCopyTitle(file.body);
        counts.conflicts += 1;
      };
      if (current && isDeleted(current)) {
        if (base === file.body) return record(noteId, file.body, file);
        asConflictCopy();
      } else if (current && current.body !== file.body) {
        const merged = mergeMarkdownText(base, current.body, file.body);
        if (merged.clean) body = merged.text;
        else asConflictCopy();
      }
      const time = now();
      const next = current
        ? { ...current, body, updatedAt: Math.max(time, current.updatedAt + 1) }
        : noteFromFile(id, body, time);
      if (source !== null) {
        await store.setMeta(copySourceKey(rootId, id), source);
        if (!(await checkSource(source))) return;
      }
      const written = await invoke('native_markdown_write', {
        rootId,
        path: file.path,
        expectedHash: file.hash,
        body: formatMarkdownFile(next),
      });
      if (!current || current.body !== body) {
        if (source !== null && !(await checkSource(source))) return;
        if (!(await commit(next, current))) {
          askFull();
          return;
        }
        counts.imported += 1;
      }
      if (source !== null) await store.setMeta(copySourceKey(rootId, id), null);
      for (const [otherId, entry] of index) if (otherId !== id && entry.path === file.path) index.delete(otherId);
      await record(id, body, written);
    }

    // The guard of one note or file: recoverable codes leave the pass going.
    async function guarded(step) {
      try {
        await step();
        return true;
      } catch (failure) {
        const code = markdownErrorCode(failure);
        if (RECOVERABLE.has(code)) askFull();
        else if (!SIZE_CODES.has(code)) throw failure;
        error = code;
        return false;
      }
    }

    async function folderPhase() {
      const scan = await invoke('native_markdown_scan', { rootId });
      if (scan?.rootId !== config.rootId) fail('markdown_root_changed');
      let complete = scan.complete === true;
      const scanned = Array.isArray(scan.files) ? scan.files : [];
      for (const file of scanned) used.add(file.path);
      const scannedPaths = new Set(scanned.map((file) => file.path));
      // One entry per path: a trashed note's entry keeps its path (a file put back there is still
      // its own), yet another note may have taken that path since, and then owns the file.
      const idAtPath = new Map();
      for (const [id, entry] of index) {
        const held = index.get(idAtPath.get(entry.path));
        if (held && held.trashed !== true && entry.trashed === true) continue;
        idAtPath.set(entry.path, id);
      }

      const taken = [];
      for (const file of scanned) {
        const owner = idAtPath.get(file.path);
        if (owner !== undefined && index.get(owner).version === file.version) {
          taken.push({ ...file, noteId: owner, unchanged: true });
          continue;
        }
        try {
          const read = await invoke('native_markdown_read', {
            rootId,
            path: file.path,
            expectedVersion: file.version,
          });
          const merged = { ...file, ...read };
          if (!isText(merged.path) || !isText(merged.version) || !isText(merged.hash)) fail('markdown_unavailable');
          const parsed = parseMarkdownFile(merged.body);
          taken.push({ ...merged, noteId: parsed.noteId, body: parsed.body, unchanged: false });
        } catch (failure) {
          complete = false;
          error = markdownErrorCode(failure);
        }
      }

      const { matches, missing } = matchScannedFiles(
        taken.map((file) => ({ path: file.path, noteId: file.noteId })),
        [...idAtPath].map(([path, noteId]) => ({ path, noteId })),
      );
      for (const [at, match] of matches.entries()) {
        const file = taken[at];
        if (file.unchanged) {
          const entry = index.get(file.noteId);
          if (entry) entry.missingSince = null;
          continue;
        }
        await guarded(() => takeFile(match, file, scannedPaths));
      }
      if (!complete) return;

      for (const { noteId, path } of missing) {
        const entry = index.get(noteId);
        if (!entry || entry.path !== path || entry.trashed) continue;
        if (entry.pendingRename) {
          entry.missingSince ??= now();
          error = 'markdown_changed_recoverable';
          continue;
        }
        if (!isMissing(entry)) {
          entry.missingSince = now();
          continue;
        }
        if (now() - entry.missingSince < MISSING_CONFIRM_MS) continue;
        const note = await store.getNote(noteId);
        if (!isLive(note)) continue;
        if (note.body === (await baseBody(rootId, noteId))) {
          const time = now();
          const trashed = { ...note, deletedAt: time, updatedAt: Math.max(time, note.updatedAt + 1), pinned: false };
          if (await commit(trashed, note)) {
            entry.trashed = true;
            counts.deleted += 1;
          }
        } else {
          // Changed after its file was last written: the note gets a new file.
          index.delete(noteId);
          used.delete(path);
          dirty.add(noteId);
        }
      }
    }

    async function takeFile(match, file, scannedPaths) {
      let source = null;
      if (match.reason === 'duplicate-id') {
        source = match.sourceNoteId;
        if (!(await checkSource(source))) return;
      }
      let id = match.noteId ?? newId();
      let note = await store.getNote(id);
      const storedSource = await store.getMeta(copySourceKey(rootId, id), null);
      if (storedSource !== null && storedSource !== undefined) {
        if (note) {
          await store.setMeta(copySourceKey(rootId, id), null);
        } else {
          if (!validSourceId(storedSource, id)) fail('markdown_copy_source_unavailable');
          source = storedSource;
          if (!(await checkSource(source))) return;
        }
      }
      if (!note && utf8ByteLength(id) > MAX_SOURCE_ID_BYTES) {
        id = newId();
        note = null;
      }
      const base = await baseBody(rootId, id);
      const entry = index.get(id);
      if (isLive(note) && match.reason !== 'renamed' && entry) await classify(rootId, note, entry);
      if (match.reason === 'renamed' && entry) {
        const pending = entry.pendingRename;
        const expected =
          pending && pending.from === entry.path && pending.to === file.path && pending.hash === file.hash;
        if (!expected) {
          entry.nameMode = 'manual';
          delete entry.managedFilename;
          delete entry.pendingRename;
        }
        if (!scannedPaths.has(match.previousPath)) used.delete(match.previousPath);
      }
      if (isPurged(note)) {
        counts.skippedPurged += 1;
        await scrub(id, rootId);
        return;
      }
      if (isLive(note) && note.body === file.body && file.noteId === id) return record(id, file.body, file);
      await importFile(id, note, base, source, file);
    }

    async function writeNote(note) {
      const entry = liveEntry(index.get(note.id));
      if (entry) await classify(rootId, note, entry);
      const name = entry ? null : managedFileName(note);
      let path = entry?.path ?? name;
      for (let n = 1; !entry && used.has(path); n += 1) path = numberedFileName(name, n);
      if (!entry || (await baseBody(rootId, note.id)) !== note.body) {
        const body = formatMarkdownFile(note);
        const answer = await invoke('native_markdown_write', {
          rootId,
          path,
          expectedHash: entry ? entry.hash : null,
          body,
        });
        await record(note.id, note.body, answer, entry ? {} : { nameMode: 'managed', managedFilename: name });
        used.add(answer.path);
        counts.written += 1;
      }
      await managedRename(note);
    }

    async function managedRename(note) {
      const entry = liveEntry(index.get(note.id));
      if (!entry || entry.nameMode !== 'managed' || isMissing(entry)) return;
      const name = managedFileName(note);
      if (name === entry.managedFilename && !entry.pendingRename) return;
      const folder = entry.path.slice(0, entry.path.lastIndexOf('/') + 1);
      let candidate = folder + name;
      for (let n = 1; used.has(candidate, entry.path); n += 1) candidate = folder + numberedFileName(name, n);
      if (candidate === entry.path) {
        entry.managedFilename = name;
        delete entry.pendingRename;
        return;
      }
      const from = entry.path;
      entry.pendingRename = { from, to: candidate, hash: entry.hash, managedFilename: name };
      await saveIndex(rootId);
      const answer = await invoke('native_markdown_rename', {
        rootId,
        path: from,
        expectedHash: entry.hash,
        newPath: candidate,
      });
      if (answer?.path !== candidate || answer.hash !== entry.hash || !isText(answer.version) || answer.version === '')
        fail('markdown_conflict');
      await record(note.id, note.body, answer, { nameMode: 'managed', managedFilename: name });
      used.delete(from);
      used.add(candidate);
      counts.renamed += 1;
      await saveIndex(rootId);
    }

    async function notePhase() {
      const notes = full ? await store.getAllNotes() : [];
      for (const id of full ? [] : [...dirty]) {
        const note = await store.getNote(id);
        if (note) notes.push(note);
        else dirty.delete(id);
      }
      for (const note of notes) {
        const entry = index.get(note.id);
        if (isPurged(note)) await scrub(note.id, rootId);
        if (isDeleted(note)) {
          if (entry && !entry.trashed && !isMissing(entry)) {
            try {
              await invoke('native_markdown_trash', { rootId, path: entry.path, expectedHash: entry.hash });
              entry.trashed = true;
            } catch (failure) {
              if (markdownErrorCode(failure) !== 'markdown_conflict') throw failure;
              askFull();
            }
          }
          dirty.delete(note.id);
          continue;
        }
        if (entry && !entry.trashed && isMissing(entry)) continue;
        if (await guarded(() => writeNote(note))) dirty.delete(note.id);
      }
    }

    if (full) await folderPhase();
    await notePhase();
    await saveIndex(rootId);
    lastUpdatedAt = now();
    if (error === 'markdown_conflict' && !fullAsked) error = null;
    if (error) report('pending', { message: markdownMirrorMessages[error], ...counts });
    else report('ready', counts);
  }

  function revealState(noteId) {
    if (!supported || config.supported !== true) return { supported: false, enabled: false };
    if (!config.rootId || !config.directory)
      return { supported: true, enabled: false, settingsRequired: true, reason: MarkdownMirrorText.chooseFolder };
    if (quiesced || stopped || indexRoot !== config.rootId)
      return { supported: true, enabled: false, reason: MarkdownMirrorText.indexUnavailable };
    const entry = index.get(noteId);
    if (!entry || entry.trashed || isMissing(entry) || !isText(entry.path) || !isText(entry.version))
      return { supported: true, enabled: false, reason: MarkdownMirrorText.noteNotMapped };
    return { supported: true, enabled: true };
  }

  return {
    async initialize() {
      if (!supported) {
        report('unsupported');
        return;
      }
      try {
        adopt(await invoke('native_markdown_config', { action: 'status' }));
        if (!config.directory) adopt(await invoke('native_markdown_config', { action: 'initialize-default' }));
        if (config.rootId && config.directory) await loadIndex(config.rootId);
      } catch (failure) {
        error = markdownErrorCode(failure);
        report('error', { message: markdownMirrorMessages[error] ?? MarkdownMirrorText.initializeFailed });
        throw failure;
      }
      if (config.enabled) await run(true);
      else report(config.directory ? 'disabled' : 'unconfigured');
    },

    async configure(action) {
      if (quiesced || stopped) fail('markdown_suspended');
      return enqueue(async () => {
        const previousRoot = config.rootId;
        adopt(await invoke('native_markdown_config', { action }));
        if (config.rootId !== previousRoot) {
          index = new Map();
          indexRoot = null;
          error = null;
          lastUpdatedAt = null;
        }
        if (config.enabled) {
          indexRoot = null;
          await loadIndex(config.rootId);
          await guardedPass(true);
        } else {
          report(config.directory ? 'disabled' : 'unconfigured');
        }
        return copyConfig();
      });
    },

    schedule,
    refresh: () => run(true),
    flush() {
      cancelTimer();
      return run(false);
    },
    async quiesce() {
      quiesced = true;
      cancelTimer();
      while (tasks > 0) await chain;
    },
    resume() {
      if (!quiesced || stopped) return;
      quiesced = false;
      if (runRequested || dirty.size > 0) schedule(null, fullRequested);
    },
    stop() {
      stopped = true;
      cancelTimer();
    },
    getConfig: copyConfig,
    getRevealState: revealState,
    errorMessage: markdownStatusMessage,

    async revealNote(noteId) {
      if (!revealState(noteId).enabled) fail('markdown_note_not_mapped');
      return enqueue(async () => {
        if (!revealState(noteId).enabled) fail('markdown_note_not_mapped');
        if (!isLive(await store.getNote(noteId))) fail('markdown_note_unavailable');
        const answer = await invoke('native_markdown_reveal_note', { noteId });
        if (answer?.revealed !== true) fail('markdown_reveal_failed');
        return { revealed: true };
      });
    },

    async resolveOpenedPath(rootId, path, hash) {
      if (!supported || stopped || quiesced || rootId !== config.rootId || !isText(path)) return null;
      const find = () => [...index].find(([, entry]) => entry.path === path && !entry.trashed && !isMissing(entry));
      const managedId = find()?.[1].nameMode === 'managed' ? find()[0] : null;
      if (config.enabled) await run(true);
      return enqueue(async () => {
        if (stopped || quiesced || rootId !== config.rootId || indexRoot !== rootId) return null;
        if (config.enabled && error) return null;
        const found = find();
        if (found && (config.enabled || found[1].hash === hash)) return found[0];
        if (config.enabled && managedId !== null) {
          const entry = liveEntry(index.get(managedId));
          if (entry && !isMissing(entry) && entry.nameMode === 'managed') return managedId;
        }
        return null;
      });
    },

    get busy() {
      return tasks > 0;
    },
    get pending() {
      return runRequested || dirty.size > 0;
    },
  };
}
