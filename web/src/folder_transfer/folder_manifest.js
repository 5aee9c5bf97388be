// The summary a packed folder carries in its relay metadata: {version, name, entryCount,
// fileCount, directoryCount}. It comes back from other devices, so every reader checks it whole.

export class FolderTransferError extends Error {
  /**
   * @param {string} message shown to the user
   * @param {string} [code]
   */
  constructor(message, code = 'invalid_folder_selection') {
    super(message);
    this.name = 'FolderTransferError';
    this.code = code;
  }
}

const MANIFEST_KEYS = ['directoryCount', 'entryCount', 'fileCount', 'name', 'version'];
const MAX_FOLDER_NAME_CODE_POINTS = 120;
const MAX_ENTRIES = 10_000;

function invalidManifest() {
  return new FolderTransferError('文件夹信息无效', 'invalid_folder_metadata');
}

/**
 * A folder name: a text of 1 to 120 code points without "/", usable as one path component.
 * @param {unknown} name
 */
export function isValidFolderName(name) {
  if (typeof name !== 'string' || name === '' || name === '.' || name === '..') return false;
  if (!name.isWellFormed() || [...name].length > MAX_FOLDER_NAME_CODE_POINTS) return false;
  return !/[/\\\u0000-\u001f\u007f]/.test(name);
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
    entryCount <= MAX_ENTRIES &&
    Number.isSafeInteger(fileCount) &&
    fileCount >= 0 &&
    Number.isSafeInteger(directoryCount) &&
    directoryCount >= 1 &&
    fileCount + directoryCount === entryCount;
  if (!valid) throw invalidManifest();
  return { version: 1, name, entryCount, fileCount, directoryCount };
}
