// A short title drawn from a note's body, safe as a file name on every platform, and never one
// that carries a secret: the Markdown folder names note files with it, where a token or a vault
// key in a file name would leak into directory listings and file indexes.

import { parseAttachmentReferences, stripAttachmentReferences } from '../attachments/attachment_record.js';
import { frontMatterEnd } from '../notes/front_matter.js';

export const AutoTitleText = Object.freeze({
  bodyNotText: '笔记正文必须是字符串',
  invalid: '自动标题无效，保留原笔记等待重试',
  imageNote: '图片笔记',
  reservedPrefix: '笔记 ',
});

export const INVALID_AUTO_TITLE = 'invalid_auto_title';

/** Longest title, in code points. */
export const AUTO_TITLE_LIMIT = 24;

export class AutoTitleError extends Error {
  constructor() {
    super(AutoTitleText.invalid);
    this.name = 'AutoTitleError';
    this.code = INVALID_AUTO_TITLE;
  }
}

const PLACEHOLDER = /^(?:新笔记|未命名(?:笔记)?|untitled(?: note)?|new note)$/i;
const HEADING_MARKS = /^#{1,6}\s*/;
const LINE_BREAK = /[\n\r\u0085\u2028\u2029]/;
const CONTROL_OR_FORMAT = /[\p{Cc}\p{Cf}]/u;
const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;
// Word start: not right after an ASCII letter, digit or underscore.
const WORD_START = '(?<![A-Za-z0-9_])';
// API tokens of common AI services: a vendor prefix, a hyphen, then the token's own characters.
const VENDOR_TOKEN_PREFIXES = ['sk', 'rk', 'pk', 'xai', 'gsk', 'pplx', 'nvapi'];
const VENDOR_TOKEN = new RegExp(`${WORD_START}(?:${VENDOR_TOKEN_PREFIXES.join('|')})-[A-Za-z0-9_-]{16,}`);
const VAULT_KEY = new RegExp(`${WORD_START}(?:twk1|qxk1)\\.[A-Za-z0-9_-]{24,}`);
const FILE_NAME_UNSAFE = /[<>:"/\\|?*]/g;
const RESERVED_DEVICE_NAME = /^(?:con|prn|aux|nul|com[1-9]|lpt[1-9])(?:\..*)?$/i;
const NOT_IN_TITLES = /[[\]`{}]/;

const codePoints = (text) => Array.from(text).length;

/**
 * The cleaned title, or throws AutoTitleError.
 * @param {unknown} value
 * @returns {string}
 */
export function validateAutoTitle(value) {
  if (
    typeof value !== 'string' ||
    LINE_BREAK.test(value) ||
    CONTROL_OR_FORMAT.test(value) ||
    LONE_SURROGATE.test(value) ||
    VENDOR_TOKEN.test(value) ||
    VAULT_KEY.test(value)
  ) {
    throw new AutoTitleError();
  }
  let title = value
    .normalize('NFC')
    .trim()
    .replace(HEADING_MARKS, '')
    .replace(FILE_NAME_UNSAFE, ' ')
    .replace(/\s+/g, ' ')
    .replace(/^[. ]+|[. ]+$/g, '');
  if (RESERVED_DEVICE_NAME.test(title)) title = AutoTitleText.reservedPrefix + title;
  if (
    title === '' ||
    PLACEHOLDER.test(title) ||
    codePoints(title) > AUTO_TITLE_LIMIT ||
    NOT_IN_TITLES.test(title)
  ) {
    throw new AutoTitleError();
  }
  return title;
}

/**
 * @param {unknown} body
 * @returns {{title: string | null, needsTitle: boolean}}
 */
export function autoTitle(body) {
  if (typeof body !== 'string') throw new TypeError(AutoTitleText.bodyNotText);
  const lines = stripAttachmentReferences(body.slice(frontMatterEnd(body)))
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line !== '');
  if (lines.length === 0) {
    return {
      title: parseAttachmentReferences(body).length > 0 ? AutoTitleText.imageNote : null,
      needsTitle: false,
    };
  }
  const candidate = lines[0].replace(HEADING_MARKS, '');
  if (PLACEHOLDER.test(candidate)) return { title: null, needsTitle: lines.length > 1 };
  try {
    return { title: validateAutoTitle(candidate), needsTitle: false };
  } catch {
    return { title: null, needsTitle: true };
  }
}
