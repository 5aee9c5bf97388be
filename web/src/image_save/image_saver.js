// The image saver: saves one stored image as a file, unchanged. Inside the shell the bytes are
// staged in the native file cache (purpose "download"), `native_image_save` asks where to put
// them, and the staged file is discarded again; outside it the system share sheet (mobile) or a
// browser download is used. One native save runs at a time. Staged files that could not be
// discarded are remembered and discarded by the next save or by cleanup().

import { checkAttachmentId, encodeAttachmentBase64 } from '../attachments/attachment_record.js';
import { checkAttachmentRecord } from '../image_import/attachment_record_check.js';

export class ImageSaveError extends Error {
  /**
   * @param {string} message
   * @param {string} code
   */
  constructor(message, code) {
    super(message);
    this.name = 'ImageSaveError';
    this.code = code;
  }
}

/** The file extension of each image type. */
export const imageExtensionByMime = Object.freeze({
  'image/png': 'png',
  'image/jpeg': 'jpg',
  'image/gif': 'gif',
  'image/webp': 'webp',
});

/** Bytes per native write: 1 MiB. */
const PIECE_BYTES = 1_048_576;
const NAME_UNITS = 170;
const DEFAULT_NAME = '图片';
const URL_LIFETIME_MS = 60_000;
const HANDLE = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
/** Codes of images that failed their checks. */
const INVALID_IMAGE_PREFIXES = [
  'invalid_attachment',
  'unsupported_image',
  'image_too_large',
  'image_save_invalid_',
  'image_save_verification_failed',
];
const CANCELLATION_CODES = new Set(['native_file_cancelled', 'native_image_save_cancelled']);

const SaveText = Object.freeze({
  busy: '已有图片正在保存',
  nativeUnsupported: '原生图片保存暂不可用',
  browserUnsupported: '浏览器没有图片保存能力',
  invalidHandle: '图片暂存信息无效',
  unconfirmed: '图片保存结果暂未确认',
  cleanupPending: '图片临时缓存等待清理',
  shareRefused: '浏览器未允许系统分享',
});

/**
 * The stored image checked and rebuilt, with its bytes: the id must be an image id, the record
 * the one of that id, its size and text in bounds, and its bytes exactly that many of a
 * supported image (the same check the viewer loads images with).
 * @param {any} record
 * @param {unknown} [id]
 */
export function decodeStoredImage(record, id = record?.id) {
  checkAttachmentId(id);
  const { rebuilt, bytes } = checkAttachmentRecord(record, id);
  return { ...rebuilt, bytes };
}

/**
 * The file name proposed for an image: its name without trailing dots and blanks or an image
 * extension ("图片" when nothing is left), at most 170 code units, and the extension of its type.
 * @param {{name?: unknown, mime: string}} image
 */
export function imageDownloadName(image) {
  let stem = typeof image.name === 'string' ? image.name : '';
  stem = stem.replace(/[. ]+$/u, '').replace(/\.(png|jpg|jpeg|webp|gif)$/iu, '');
  if (stem === '') stem = DEFAULT_NAME;
  if (stem.length > NAME_UNITS) {
    const high = stem.charCodeAt(NAME_UNITS - 1);
    stem = stem.slice(0, high >= 0xd800 && high <= 0xdbff ? NAME_UNITS - 1 : NAME_UNITS);
  }
  return `${stem}.${imageExtensionByMime[image.mime]}`;
}

/** @param {unknown} errorOrCode */
function codeOf(errorOrCode) {
  if (typeof errorOrCode === 'string') return errorOrCode;
  const code = /** @type {any} */ (errorOrCode)?.code;
  return typeof code === 'string' ? code : '';
}

/** @param {string} code @param {string[]} names */
function isCodeOf(code, names) {
  return names.some((name) => code === name || code.startsWith(`${name}:`));
}

/**
 * The user's text for a failed save or clean-up.
 * @param {unknown} errorOrCode an error with a code, or the code itself
 */
export function imageSaveErrorMessage(errorOrCode) {
  const code = codeOf(errorOrCode);
  if (code === 'image_save_cleanup_pending')
    return '保存操作已结束，但本机临时缓存尚未清理，请点“清理临时缓存”重试。';
  if (
    isCodeOf(code, [
      'image_save_permission_denied',
      'image_save_permission_required',
      'native_image_save_permission_required',
    ])
  )
    return '暂未获得图片保存权限，请检查系统权限后重试；原图仍保留。';
  if (isCodeOf(code, ['image_save_unsupported', 'native_image_save_unsupported']))
    return '此环境暂不能直接保存，请使用系统分享，或长按上方图片保存。';
  if (INVALID_IMAGE_PREFIXES.some((prefix) => code.startsWith(prefix)))
    return '图片内容校验未通过，未导出损坏文件；原图仍保留，可重新同步后重试。';
  return '图片尚未保存，请检查剩余空间和系统权限后重试；原图仍保留。';
}

/** The name the viewer and the page know the message under. */
export const imageSaveErrorText = imageSaveErrorMessage;

/** @param {unknown} error */
export function isSaveCancellation(error) {
  return /** @type {any} */ (error)?.name === 'AbortError' || CANCELLATION_CODES.has(codeOf(error));
}

/** @param {AbortSignal | undefined} signal */
function throwIfAborted(signal) {
  if (signal?.aborted) throw new DOMException('保存已取消', 'AbortError');
}

/** @param {any} navigator */
function isMobileBrowser(navigator) {
  if (!navigator) return false;
  if (navigator.userAgentData?.mobile === true) return true;
  if (/Android|iPhone|iPad|iPod/i.test(String(navigator.userAgent ?? ''))) return true;
  return navigator.platform === 'MacIntel' && Number(navigator.maxTouchPoints) > 1;
}

/**
 * @param {object} [options]
 * @param {boolean} [options.native] stage and save through the shell
 * @param {(command: string, request: object) => Promise<any>} [options.nativeCall]
 * @param {any} [options.navigator]
 * @param {any} [options.document]
 * @param {any} [options.urlApi]
 * @param {any} [options.FileClass]
 * @param {any} [options.BlobClass]
 * @param {(run: () => void, ms: number) => void} [options.defer]
 * @param {boolean} [options.mobile] overrides the mobile detection
 */
export function createImageSaver({
  native = false,
  nativeCall,
  navigator = globalThis.navigator,
  document = globalThis.document,
  urlApi = globalThis.URL,
  FileClass = globalThis.File,
  BlobClass = globalThis.Blob,
  defer = (run, ms) => setTimeout(run, ms),
  mobile,
} = {}) {
  /** Staged handles not yet discarded, in the order they were staged. */
  const staged = new Set();
  let busy = false;

  async function discardStaged() {
    let failed = false;
    for (const handle of [...staged]) {
      try {
        await nativeCall?.('native_file_discard', { handle });
        staged.delete(handle);
      } catch {
        failed = true;
      }
    }
    if (failed) throw new ImageSaveError(SaveText.cleanupPending, 'image_save_cleanup_pending');
    return { status: 'cleaned' };
  }

  /** @param {ReturnType<typeof decodeStoredImage>} image @param {AbortSignal | undefined} signal */
  async function stageAndSave(image, signal) {
    throwIfAborted(signal);
    await discardStaged();
    throwIfAborted(signal);
    const created = await nativeCall('native_file_create', {
      name: imageDownloadName(image),
      mime: image.mime,
      byteLength: image.byteLength,
      purpose: 'download',
    });
    const handle = created?.handle;
    if (typeof handle !== 'string' || !HANDLE.test(handle))
      throw new ImageSaveError(SaveText.invalidHandle, 'image_save_invalid_response');
    staged.add(handle);
    for (let offset = 0; offset < image.byteLength; offset += PIECE_BYTES) {
      throwIfAborted(signal);
      const piece = image.bytes.subarray(offset, offset + PIECE_BYTES);
      await nativeCall('native_file_write', { handle, offset, dataBase64: encodeAttachmentBase64(piece) });
    }
    throwIfAborted(signal);
    await nativeCall('native_file_finish', { handle });
    throwIfAborted(signal);
    const result = await nativeCall('native_image_save', { handle });
    if (result?.saved === false) return { status: 'cancelled' };
    if (result?.saved === true && (result.destination === 'gallery' || result.destination === 'file'))
      return { status: 'saved', destination: result.destination };
    throw new ImageSaveError(SaveText.unconfirmed, 'image_save_invalid_response');
  }

  /** @param {ReturnType<typeof decodeStoredImage>} image @param {AbortSignal | undefined} signal */
  async function saveNatively(image, signal) {
    if (!nativeCall) throw new ImageSaveError(SaveText.nativeUnsupported, 'image_save_unsupported');
    let outcome = null;
    let failure = null;
    try {
      outcome = await stageAndSave(image, signal);
    } catch (error) {
      failure = error;
    }
    try {
      await discardStaged();
    } catch (cleanupError) {
      if (outcome) return { ...outcome, cleanupPending: true };
      /** @type {any} */ (cleanupError).cleanupPending = true;
      throw cleanupError;
    }
    if (failure) {
      if (isSaveCancellation(failure)) return { status: 'cancelled' };
      throw failure;
    }
    return outcome;
  }

  /** @param {ReturnType<typeof decodeStoredImage>} image */
  async function saveInBrowser(image) {
    const name = imageDownloadName(image);
    const blob = new BlobClass([image.bytes], { type: image.mime });
    const onMobile = mobile ?? isMobileBrowser(navigator);
    if (onMobile && navigator?.share && navigator?.canShare && FileClass) {
      const file = new FileClass([blob], name, { type: image.mime });
      if (navigator.canShare({ files: [file] })) {
        try {
          await navigator.share({ files: [file], title: name });
          return { status: 'shared' };
        } catch (error) {
          if (isSaveCancellation(error)) return { status: 'cancelled' };
          if (/** @type {any} */ (error)?.name === 'NotAllowedError')
            throw new ImageSaveError(SaveText.shareRefused, 'image_save_permission_denied');
          throw error;
        }
      }
    }
    if (!document?.createElement || !urlApi?.createObjectURL)
      throw new ImageSaveError(SaveText.browserUnsupported, 'image_save_unsupported');
    const url = urlApi.createObjectURL(blob);
    const link = document.createElement('a');
    link.href = url;
    link.download = name;
    link.rel = 'noopener';
    link.hidden = true;
    try {
      document.body.append(link);
      link.click();
    } catch (error) {
      urlApi.revokeObjectURL(url);
      throw error;
    } finally {
      link.remove();
    }
    defer(() => urlApi.revokeObjectURL(url), URL_LIFETIME_MS);
    return { status: 'requested', mobile: onMobile };
  }

  return {
    /**
     * Throws at once for an invalid image or while a native save runs.
     * @param {any} image {id, name, mime, byteLength, dataBase64}
     * @param {{signal?: AbortSignal}} [options]
     */
    save(image, { signal } = {}) {
      const decoded = decodeStoredImage(image);
      if (!native) return saveInBrowser(decoded);
      if (busy) throw new ImageSaveError(SaveText.busy, 'image_save_busy');
      busy = true;
      return saveNatively(decoded, signal).finally(() => {
        busy = false;
      });
    },
    cleanup() {
      if (busy) return Promise.reject(new ImageSaveError(SaveText.busy, 'image_save_busy'));
      return discardStaged();
    },
    hasPendingCleanup: () => staged.size > 0,
  };
}
