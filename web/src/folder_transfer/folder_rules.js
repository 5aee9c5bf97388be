// The error type and the name rules every folder the interface packs or reads must meet. The
// rules keep a folder unpackable into anything a desktop file system would refuse or mistake
// (device names, trailing dots, case or Unicode twins), wherever the archive is opened.

/** Entries of one folder, the folder itself included; also entries visited in one read. */
export const MAX_FOLDER_ENTRIES = 10_000;
/** One file, the sum of a folder's files and the whole archive stay below this. */
export const FOLDER_SIZE_LIMIT = 2_000_000_000;
/** Shown for reader failures that have no text of their own. */
export const FOLDER_READ_FAILED = '无法完整读取所选文件夹，请重新选择；原文件没有修改';

const MAX_COMPONENTS = 32;
const MAX_PATH_BYTES = 1024;
const MAX_COMPONENT_BYTES = 240;
const MAX_FOLDER_NAME_CODE_POINTS = 120;

const PATH_MESSAGE = '文件夹路径不兼容，原文件没有修改';
const FORBIDDEN_CHARACTERS = /[\\\p{Cc}\p{Cf}\p{Cs}]/u;
const FORBIDDEN_IN_COMPONENT = /[<>:"|?*]|[. ]$/;
const RESERVED_DEVICE =
  /^(?:CON|PRN|AUX|NUL|CLOCK\$|CONIN\$|CONOUT\$|COM[1-9¹²³]|LPT[1-9¹²³])(?:\..*)?$/is;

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

/**
 * Bytes of the UTF-8 form of a text without lone surrogates.
 * @param {string} text
 */
export function utf8Length(text) {
  let bytes = text.length;
  for (let i = 0; i < text.length; i += 1) {
    const unit = text.charCodeAt(i);
    if (unit >= 0xd800 && unit <= 0xdbff) {
      // A pair: two units, four bytes.
      bytes += 2;
      i += 1;
    } else if (unit >= 0x800) bytes += 2;
    else if (unit >= 0x80) bytes += 1;
  }
  return bytes;
}

const pathError = () => new FolderTransferError(PATH_MESSAGE, 'invalid_folder_path');

/** @param {string} component */
function isValidComponent(component) {
  return (
    component !== '' &&
    component !== '.' &&
    component !== '..' &&
    !FORBIDDEN_IN_COMPONENT.test(component) &&
    utf8Length(component) <= MAX_COMPONENT_BYTES &&
    !RESERVED_DEVICE.test(component) &&
    !RESERVED_DEVICE.test(component.toUpperCase())
  );
}

/**
 * A path inside a packed folder ("Root/sub/file.txt"); a directory comes back with one trailing
 * "/".
 * @param {unknown} path
 * @param {{directory?: boolean}} [options]
 * @returns {string}
 */
export function validateArchivePath(path, { directory = false } = {}) {
  if (typeof path !== 'string' || path === '' || FORBIDDEN_CHARACTERS.test(path)) {
    throw pathError();
  }
  const bare = directory && path.endsWith('/') ? path.slice(0, -1) : path;
  if (bare === '' || utf8Length(bare) > MAX_PATH_BYTES) throw pathError();
  const components = bare.split('/');
  if (components.length > MAX_COMPONENTS) {
    throw new FolderTransferError('文件夹层级太深，最多支持 32 层', 'folder_depth_limit');
  }
  if (!components.every(isValidComponent)) throw pathError();
  return directory ? `${bare}/` : bare;
}

/**
 * The name of a packed folder: one path component of at most 120 code points.
 * @param {unknown} name
 * @returns {string}
 */
export function validateFolderName(name) {
  if (typeof name !== 'string' || name.includes('/')) throw pathError();
  let codePoints = 0;
  for (const _ of name) {
    codePoints += 1;
    if (codePoints > MAX_FOLDER_NAME_CODE_POINTS) throw pathError();
  }
  return validateArchivePath(name);
}

/**
 * The two keys under which a path can meet its case or Unicode twin.
 * @param {string} path a checked path
 * @returns {[string, string]}
 */
export function collisionKeys(path) {
  const bare = (path.endsWith('/') ? path.slice(0, -1) : path).normalize('NFC');
  return [
    `lower:${bare.toLowerCase().normalize('NFC')}`,
    `upper:${bare.toUpperCase().normalize('NFC')}`,
  ];
}

/**
 * Throws the caller's abort reason once its signal has fired.
 * @param {AbortSignal | undefined} signal
 */
export function checkSignal(signal) {
  if (signal?.aborted) throw signal.reason;
}
