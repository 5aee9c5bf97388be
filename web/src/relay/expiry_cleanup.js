// The clean-up of records whose relay item has expired: once the relay answers the item's GET
// with 410 "transfer_expired", the record's downloads are stopped and released, its staged chunks
// deleted and its source discarded, one record at a time, each with its own retry count. Nothing
// is removed before the record's download has stopped, and the source only after its chunks.

import { vaultIdForKey } from '../vault/vault_key.js';
import { clearedDownloadFields } from './native_download_reconciler.js';
import { failureRetryAt, isGoneFailure } from './transfer_deletion.js';
import { transferError } from './relay_shape.js';
import { createTransferClient, transferBaseUrl } from './transfer_client.js';

const MAX_ATTEMPTS = 3;
const CONSIDERED_STATES = new Set(['uploaded', 'expired', 'duplicate']);
const EXPIRY_ERROR_CODE = /^(transfer_|native_|download_|expiry_)[a-z0-9_]{1,60}$/;

/** @param {any} record */
export function isExpiryCleanupPending(record) {
  return record?.expiryCleanupState === 'pending' || record?.expiryCleanupState === 'blocked';
}

/** @param {any} record */
export function hasDownloadLeftovers(record) {
  return Boolean(
    record?.downloadOutputHandle ||
    record?.downloadPendingHandle ||
    (Array.isArray(record?.downloadChunks) && record.downloadChunks.length > 0),
  );
}

/** @param {any} record */
export function hasDownloadActivity(record) {
  const state = record?.downloadState;
  return (
    hasDownloadLeftovers(record) || (Boolean(state) && state !== 'saved' && state !== 'cancelled')
  );
}

/** @param {any} failure */
export function expiryErrorCode(failure) {
  const code = failure?.code;
  return typeof code === 'string' && EXPIRY_ERROR_CODE.test(code) ? code : 'expiry_cleanup_failed';
}

const relayIdOf = (record) => record.canonicalId || record.id;

/**
 * @param {object} options
 * @param {any} options.store the transfer store
 * @param {{cancel: (id: string, config: any) => Promise<unknown>} | null} [options.downloadManager]
 *   the native download reconciler inside the shell
 * @param {(config: any) => unknown} options.assertScope
 * @param {(id: string) => unknown} [options.stopBrowserDownload]
 * @param {(recordingId: string) => unknown} options.discardRecording
 * @param {(handle: string) => unknown} options.discardSource
 * @param {(id: string) => unknown} [options.forgetSource]
 * @param {typeof fetch} [options.fetchImpl]
 * @param {() => number} [options.now]
 */
export function createExpiryCleaner({
  store,
  downloadManager = null,
  assertScope,
  stopBrowserDownload = () => {},
  discardRecording,
  discardSource,
  forgetSource = () => {},
  fetchImpl,
  now = Date.now,
}) {
  async function cleanRecord(id, config, inScope) {
    const step = async (work) => {
      await assertScope(config);
      return work();
    };
    await step(() => stopBrowserDownload(id));
    let record = await store.getTransfer(id);
    if (downloadManager) {
      if (record.encryptedMetadata && record.metadata?.chunkHashes) {
        await step(() => downloadManager.cancel(id, config));
      } else if (hasDownloadActivity(record)) {
        throw transferError('expiry_download_scope_invalid', '下载归属暂未确认，缓存保留');
      }
    } else {
      await step(() => store.downloadCache(config).clear(record));
    }
    await assertScope(config);
    record = await store.getTransfer(id);
    if (!inScope(record))
      throw transferError('transfer_scope_changed', '同步空间已切换，清理已暂停');
    if (downloadManager && hasDownloadLeftovers(record)) {
      throw transferError('expiry_download_cleanup_pending', '下载缓存尚未完成安全清理');
    }
    await step(() => store.deleteTransferChunks(id));
    if (record.sourceRecordingId) await step(() => discardRecording(record.sourceRecordingId));
    else if (record.sourceNativeHandle) await step(() => discardSource(record.sourceNativeHandle));
    await step(() =>
      store.patchTransfer(id, {
        localState: 'expired',
        status: 'expired',
        sourceNativeHandle: null,
        sourceRecordingId: null,
        localCleanedAt: now(),
        ...clearedDownloadFields(),
        expiryCleanupState: 'complete',
        expiryCleanupNextAttemptAt: null,
        expiryCleanupLastError: null,
      }),
    );
    await step(() => forgetSource(id));
  }

  /**
   * @param {any[]} records
   * @param {any} config
   * @param {Set<string>} [skipIds] relay ids the listing just received still holds
   */
  async function clean(records, config, skipIds = new Set()) {
    const { request } = createTransferClient({ config, fetchImpl });
    const vaultId = await vaultIdForKey(config.vaultKey);
    const destination = transferBaseUrl(config);
    const inScope = (record) => record?.vaultId === vaultId && record?.destination === destination;
    const counts = { checked: 0, cleaned: 0, blocked: 0 };

    for (const record of records) {
      const relayId = relayIdOf(record);
      if (!CONSIDERED_STATES.has(record.localState) || !inScope(record) || skipIds.has(relayId)) {
        continue;
      }
      const pending = isExpiryCleanupPending(record);
      if (record.localCleanedAt && !hasDownloadActivity(record) && !pending) continue;
      if (record.localState === 'duplicate' && record.photoCount > 0) continue;
      const nextAt = record.expiryCleanupNextAttemptAt;
      if (
        pending &&
        ((record.expiryCleanupAttempts ?? 0) >= MAX_ATTEMPTS ||
          (Number.isFinite(nextAt) && nextAt > now()))
      ) {
        counts.blocked += 1;
        continue;
      }
      try {
        await request('GET', `/${relayId}`);
        continue;
      } catch (error) {
        if (!isGoneFailure(error)) continue;
      }
      await assertScope(config);
      const stored = await store.getTransfer(record.id);
      if (!stored || !inScope(stored) || relayIdOf(stored) !== relayId) continue;
      const attempts = (stored.expiryCleanupAttempts ?? 0) + 1;
      counts.checked += 1;
      await store.patchTransfer(record.id, {
        expiryCleanupState: 'pending',
        expiryCleanupAttempts: attempts,
        expiryCleanupNextAttemptAt: now() + (attempts === 1 ? 5000 : 30_000),
        expiryCleanupLastError: null,
      });
      try {
        await cleanRecord(record.id, config, inScope);
        counts.cleaned += 1;
      } catch (failure) {
        const current = await store.getTransfer(record.id).catch(() => null);
        if (inScope(current)) {
          await store
            .patchTransfer(record.id, {
              expiryCleanupState: 'blocked',
              expiryCleanupNextAttemptAt: failureRetryAt(attempts, now()),
              expiryCleanupLastError: expiryErrorCode(failure),
            })
            .catch(() => {});
        }
        counts.blocked += 1;
      }
    }
    return counts;
  }

  return { clean };
}
