// The summary a packed folder carries in its relay metadata: {version, name, entryCount,
// fileCount, directoryCount}. It comes back from other devices, so every reader checks it whole.

import { FolderTransferError, MAX_FOLDER_ENTRIES, validateFolderName } from './folder_rules.js';

const MANIFEST_KEYS = ['directoryCount', 'entryCount', 'fileCount', 'name', 'version'];

function invalidManifest() {
  return new FolderTransferError('文件夹信息无效', 'invalid_folder_metadata');
}

/** @param {unknown} name */
function isValidFolderName(name) {
  try {
    validateFolderName(name);
    return true;
  } catch {
    return false;
  }
}

/**
 * Null for a missing manifest, else a fresh copy with exactly the five keys.
 * @param {unknown} value
 * @returns {{version: 1, name: string, entryCount: number, fileCount: number,
 *   directoryCount: number} | null}
 */
export function checkFolderManifest(value) {
  if (value === null || value === undefined) return null;
  if (typeof value !== 'object' || Array.isArray(value)) throw invalidManifest();
  const keys = Object.keys(value).sort();
  if (keys.length !== MANIFEST_KEYS.length || keys.some((key, i) => key !== MANIFEST_KEYS[i])) {
    throw invalidManifest();
  }
  const { version, name, entryCount, fileCount, directoryCount } = /** @type {any} */ (value);
  const valid =
    version === 1 &&
    isValidFolderName(name) &&
    Number.isSafeInteger(entryCount) &&
    entryCount >= 1 &&
    entryCount <= MAX_FOLDER_ENTRIES &&
    Number.isSafeInteger(fileCount) &&
    fileCount >= 0 &&
    Number.isSafeInteger(directoryCount) &&
    directoryCount >= 1 &&
    fileCount + directoryCount === entryCount;
  if (!valid) throw invalidManifest();
  return { version: 1, name, entryCount, fileCount, directoryCount };
}
