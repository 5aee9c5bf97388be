// Browser downloads are written to files of the origin-private folder "tarnwick-downloads"
// named "twdl1-<id>-<uuid>", each guarded by an exclusive Web Lock for as long as its writer
// holds it. A prune removes only files whose lock no page holds, so it never touches a download
// in use and never waits behind one. Failures are plain errors whose message is the code.

export const PRIVATE_DOWNLOAD_FOLDER = 'tarnwick-downloads';
const LOCK_PREFIX = 'tarnwick:private-download:';
const DOWNLOAD_NAME = /^twdl1-[0-9a-f-]{36}-[0-9a-f-]{36}$/;
const SWAP_SUFFIX = '.crswap';

/** @param {string} name */
export const isPrivateDownloadName = (name) => typeof name === 'string' && DOWNLOAD_NAME.test(name);

const lockName = (name) => `${LOCK_PREFIX}${name}`;
const isNotFound = (error) => error?.name === 'NotFoundError';

/**
 * Takes the entry's lock without waiting; answers the function that releases it.
 * @param {string} name
 * @param {{locks?: LockManager}} [platform]
 * @returns {Promise<() => Promise<void>>}
 */
export function lockPrivateDownload(name, { locks = globalThis.navigator?.locks } = {}) {
  if (!isPrivateDownloadName(name) || typeof locks?.request !== 'function') {
    return Promise.reject(new Error('download_cache_lock_unavailable'));
  }
  return new Promise((resolve, reject) => {
    let release;
    const held = new Promise((resolveHeld) => (release = resolveHeld));
    const request = locks.request(
      lockName(name),
      { mode: 'exclusive', ifAvailable: true },
      (lock) => {
        if (lock === null) {
          reject(new Error('download_cache_busy'));
          return undefined;
        }
        resolve(async () => {
          release();
          await request;
        });
        return held;
      },
    );
    request.catch(reject);
  });
}

/**
 * Removes the download files that no page holds.
 * @param {{storage?: StorageManager, locks?: LockManager}} [platform]
 */
export async function prunePrivateDownloads({
  storage = globalThis.navigator?.storage,
  locks = globalThis.navigator?.locks,
} = {}) {
  if (typeof storage?.getDirectory !== 'function' || typeof locks?.request !== 'function') return;
  let folder;
  try {
    folder = await (await storage.getDirectory()).getDirectoryHandle(PRIVATE_DOWNLOAD_FOLDER);
  } catch (error) {
    if (isNotFound(error)) return;
    throw error;
  }
  for await (const [name, entry] of folder.entries()) {
    const base = name.endsWith(SWAP_SUFFIX) ? name.slice(0, -SWAP_SUFFIX.length) : name;
    if (entry.kind !== 'file' || !isPrivateDownloadName(base)) continue;
    await locks.request(lockName(base), { mode: 'exclusive', ifAvailable: true }, async (lock) => {
      if (lock === null) return;
      try {
        await folder.removeEntry(name);
      } catch (error) {
        if (!isNotFound(error)) throw error;
      }
    });
  }
}

export { prunePrivateDownloads as sweepPrivateDownloads };
