// Turns what a browser hands the page (a drop, a picked directory handle, the files of a folder
// input) into checked, flat entry lists per folder and plain files, ready for the packer. Only
// reads; nothing of a failed read is kept. Folder names and paths stay plain text throughout.

import {
  FOLDER_READ_FAILED,
  FOLDER_SIZE_LIMIT,
  FolderTransferError,
  MAX_FOLDER_ENTRIES,
  checkSignal,
  validateArchivePath,
  validateFolderName,
} from './folder_rules.js';

/** Items of one drop, or top-level folders of one folder input. */
const MAX_SELECTION_ITEMS = 128;

const unavailable = (message = FOLDER_READ_FAILED) =>
  new FolderTransferError(message, 'folder_selection_unavailable');
const invalidSelection = () => new FolderTransferError(FOLDER_READ_FAILED);
const dropLimit = () =>
  new FolderTransferError('一次最多拖入 128 个文件或文件夹', 'folder_selection_limit');
const entryLimit = () =>
  new FolderTransferError('文件夹项目过多，请分批中转', 'folder_entry_limit');

/**
 * @typedef {{entry: any, file: File | null, handle?: Promise<{ok: true, value: any} | {ok: false}>}} DropItem
 * @typedef {{version: 1, items: DropItem[], files: File[]}} DropSnapshot
 * @typedef {{kind: 'folder', name: string, entries: import('./folder_zip.js').FolderEntry[]}} FolderSource
 * @typedef {{kind: 'file', file: File}} PlainFile
 */

/** @param {() => any} get */
function orNull(get) {
  try {
    return get() ?? null;
  } catch {
    return null;
  }
}

/**
 * Captures a drop while its data is still readable: call it inside the drop event, before any
 * wait.
 * @param {DataTransfer} dataTransfer
 * @returns {DropSnapshot}
 */
export function snapshotDroppedItems(dataTransfer) {
  let fileItems;
  let files;
  try {
    fileItems = Array.from(dataTransfer.items ?? []).filter((item) => item.kind === 'file');
    files = Array.from(dataTransfer.files ?? []);
  } catch {
    throw invalidSelection();
  }
  if (
    fileItems.length > MAX_SELECTION_ITEMS ||
    (fileItems.length === 0 && files.length > MAX_SELECTION_ITEMS)
  ) {
    throw dropLimit();
  }
  const items = fileItems.map((item) => {
    const snapshot = {
      entry: orNull(() => item.webkitGetAsEntry?.()),
      file: orNull(() => item.getAsFile()),
    };
    if (typeof item.getAsFileSystemHandle === 'function') {
      let request;
      try {
        request = Promise.resolve(item.getAsFileSystemHandle());
      } catch (error) {
        request = Promise.reject(error);
      }
      snapshot.handle = request.then(
        (value) => ({ ok: true, value }),
        () => ({ ok: false }),
      );
    }
    return snapshot;
  });
  return { version: 1, items, files: items.length === 0 ? files : [] };
}

/**
 * A browser file the packer and the upload can read.
 * @param {any} file
 * @returns {File}
 */
function checkFile(file) {
  if (
    typeof file?.name !== 'string' ||
    file.name === '' ||
    typeof file.slice !== 'function' ||
    !Number.isSafeInteger(file.size) ||
    file.size < 0 ||
    file.size >= FOLDER_SIZE_LIMIT
  ) {
    throw invalidSelection();
  }
  return file;
}

/** @param {Blob} file */
function fileEntry(path, file) {
  return {
    path,
    directory: false,
    byteLength: file.size,
    read: async (start, end) => new Uint8Array(await file.slice(start, end).arrayBuffer()),
  };
}

/** The failures of a reader as the user should see them. */
async function wrapFailures(signal, read) {
  try {
    return await read();
  } catch (error) {
    if (error instanceof FolderTransferError) throw error;
    if (signal?.aborted) throw signal.reason;
    throw new FolderTransferError(
      FOLDER_READ_FAILED,
      error?.name === 'AbortError' ? 'folder_selection_cancelled' : 'folder_selection_unavailable',
    );
  }
}

/** Both ways a browser exposes a folder tree: file-system handles and the older entries. */
const handleWalk = {
  isDirectory: (node) => node?.kind === 'directory',
  isFile: (node) => node?.kind === 'file',
  getFile: (node) => node.getFile(),
  async sameNode(a, b) {
    if (a === b) return true;
    return typeof a?.isSameEntry === 'function' && (await a.isSameEntry(b)) === true;
  },
  /** @param {(child: any) => void} add */
  async list(node, add, signal) {
    if (typeof node.values === 'function') {
      for await (const child of node.values()) {
        checkSignal(signal);
        add(child);
      }
    } else if (typeof node.entries === 'function') {
      for await (const [, child] of node.entries()) {
        checkSignal(signal);
        add(child);
      }
    } else throw unavailable();
  },
};

const entryWalk = {
  isDirectory: (node) => node?.isDirectory === true,
  isFile: (node) => node?.isFile === true,
  getFile: (node) => new Promise((resolve, reject) => node.file(resolve, reject)),
  sameNode: async (a, b) => a === b,
  async list(node, add, signal) {
    if (typeof node.createReader !== 'function') throw unavailable();
    const reader = node.createReader();
    for (;;) {
      const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
      checkSignal(signal);
      if (!Array.isArray(batch)) throw unavailable();
      if (batch.length === 0) return;
      for (const child of batch) add(child);
    }
  },
};

/**
 * Walks one folder depth first into a flat entry list.
 * @param {typeof handleWalk} way
 * @param {any} root
 * @param {{count: number}} counter shared by everything one drop or pick visits
 * @param {AbortSignal | undefined} signal
 * @returns {Promise<FolderSource>}
 */
async function walkFolder(way, root, counter, signal) {
  const name = validateFolderName(root?.name);
  const entries = [];
  let totalBytes = 0;
  const ancestors = [];

  async function visit(node, path) {
    checkSignal(signal);
    counter.count += 1;
    if (counter.count > MAX_FOLDER_ENTRIES) throw entryLimit();
    if (typeof node?.name !== 'string' || node.name.includes('/')) throw unavailable();
    validateArchivePath(node.name);
    if (way.isFile(node)) {
      const file = checkFile(await way.getFile(node));
      checkSignal(signal);
      entries.push(fileEntry(validateArchivePath(path), file));
      totalBytes += file.size;
      return;
    }
    if (!way.isDirectory(node)) throw unavailable();
    for (const ancestor of ancestors) {
      if (await way.sameNode(ancestor, node)) throw unavailable();
      checkSignal(signal);
    }
    entries.push({
      path: validateArchivePath(path, { directory: true }),
      directory: true,
      byteLength: 0,
    });
    const children = [];
    await way.list(
      node,
      (child) => {
        children.push(child);
        // The counter would refuse them anyway; listing stops before they pile up.
        if (counter.count + children.length > MAX_FOLDER_ENTRIES) throw entryLimit();
      },
      signal,
    );
    ancestors.push(node);
    for (const child of children) await visit(child, `${path}/${child?.name}`);
    ancestors.pop();
  }

  await visit(root, name);
  if (!Number.isSafeInteger(totalBytes) || totalBytes >= FOLDER_SIZE_LIMIT) {
    throw new FolderTransferError('文件夹合计必须小于 2 GB', 'folder_size_limit');
  }
  return { kind: 'folder', name, entries };
}

/**
 * Reads a drop captured by `snapshotDroppedItems`, in the order of the drop.
 * @param {DropSnapshot} snapshot
 * @param {{signal?: AbortSignal}} [options]
 * @returns {Promise<(FolderSource | PlainFile)[]>}
 */
export function readDroppedItems(snapshot, { signal } = {}) {
  return wrapFailures(signal, async () => {
    if (
      snapshot?.version !== 1 ||
      !Array.isArray(snapshot.items) ||
      !Array.isArray(snapshot.files)
    ) {
      throw invalidSelection();
    }
    const { items, files } = snapshot;
    if (items.length > MAX_SELECTION_ITEMS || files.length > MAX_SELECTION_ITEMS) throw dropLimit();
    checkSignal(signal);
    if (items.length === 0) return files.map((file) => ({ kind: 'file', file: checkFile(file) }));
    const counter = { count: 0 };
    const read = [];
    for (const item of items) {
      checkSignal(signal);
      read.push(await readDroppedItem(item, counter, signal));
    }
    return read;
  });
}

/** @param {DropItem} item */
async function readDroppedItem(item, counter, signal) {
  let requestFailed = false;
  if (item?.handle !== undefined) {
    const answer = await item.handle;
    checkSignal(signal);
    requestFailed = answer?.ok !== true;
    if (!requestFailed && answer.value !== null && answer.value !== undefined) {
      const handle = answer.value;
      if (handleWalk.isDirectory(handle)) return walkFolder(handleWalk, handle, counter, signal);
      if (handleWalk.isFile(handle)) {
        const file = await handle.getFile();
        checkSignal(signal);
        return { kind: 'file', file: checkFile(file) };
      }
      throw unavailable();
    }
  }
  const entry = item?.entry;
  if (entryWalk.isDirectory(entry)) return walkFolder(entryWalk, entry, counter, signal);
  if (entryWalk.isFile(entry)) {
    const file = await entryWalk.getFile(entry);
    checkSignal(signal);
    return { kind: 'file', file: checkFile(file) };
  }
  // After a failed handle request the bare file object may be a folder's empty placeholder.
  if (requestFailed || !item?.file) throw unavailable();
  return { kind: 'file', file: checkFile(item.file) };
}

/**
 * Reads a directory handle from the browser's directory picker.
 * @param {FileSystemDirectoryHandle} handle
 * @param {{signal?: AbortSignal}} [options]
 * @returns {Promise<FolderSource>}
 */
export function readPickedDirectory(handle, { signal } = {}) {
  return wrapFailures(signal, async () => {
    if (!handleWalk.isDirectory(handle)) throw unavailable();
    return walkFolder(handleWalk, handle, { count: 0 }, signal);
  });
}

/**
 * Groups the files of a folder input by their top-level folder. Empty folders are not seen.
 * @param {FileList | File[]} fileList
 * @param {{signal?: AbortSignal}} [options]
 * @returns {Promise<FolderSource[]>}
 */
export function readDirectoryInputFiles(fileList, { signal } = {}) {
  return wrapFailures(signal, async () => {
    const files = Array.from(fileList ?? []);
    if (files.length === 0) return [];
    if (files.length > MAX_FOLDER_ENTRIES) throw entryLimit();
    /** @type {Map<string, {entries: object[], totalBytes: number}>} */
    const groups = new Map();
    for (const file of files) {
      checkSignal(signal);
      const path = relativePath(file);
      const name = validateFolderName(path.slice(0, path.indexOf('/')));
      let group = groups.get(name);
      if (group === undefined) {
        if (groups.size === MAX_SELECTION_ITEMS) {
          throw new FolderTransferError(FOLDER_READ_FAILED, 'folder_selection_limit');
        }
        group = { entries: [], totalBytes: 0 };
        groups.set(name, group);
      }
      group.entries.push(fileEntry(path, checkFile(file)));
      group.totalBytes += file.size;
    }
    return [...groups].map(([name, { entries, totalBytes }]) => {
      if (totalBytes >= FOLDER_SIZE_LIMIT) {
        throw new FolderTransferError('文件夹合计必须小于 2 GB', 'folder_size_limit');
      }
      return { kind: 'folder', name, entries };
    });
  });
}

/** @param {any} file */
function relativePath(file) {
  const noStructure = () => unavailable('浏览器没有提供目录结构，请重新选择文件夹');
  let path;
  try {
    path = validateArchivePath(file?.webkitRelativePath);
  } catch {
    throw noStructure();
  }
  if (!path.includes('/')) throw noStructure();
  return path;
}
