// How the update controller reaches the platform: the running version, checks, downloads,
// installs, stored install requests and the restart. On this desktop edition ("windows") there
// is no in-app update: a check answers "nothing newer" and the download page opens instead.

import { openChannel as openShellChannel } from '../shell/core.js';
import { compareVersions } from './versions.js';

/** The version this interface was built with; also what the browser edition reports. */
export const APP_VERSION = '0.9.14';
/** The maker's site: the download page of the desktop edition and the mobile release manifest. */
export const SITE_ORIGIN = 'https://tarnwick.example';

export const UpdateTransportText = Object.freeze({
  macOnly: '此端不支持 Mac 自动更新',
  unsupported: '此端不支持应用内更新，请从官方下载页面手动安装',
  checkFirst: '请先检查更新',
  windowsOnly: '此入口仅供 Windows 客户端使用',
  noRelaunch: '此端不支持更新后自动重启',
  manifestFailed: (status) => `版本服务暂时不可用（${status}）`,
});

const MANIFEST_PATH = '/api/releases/latest';

/**
 * Turns the updater's download messages {event, data} into running totals: "Started" carries the
 * whole length, each "Progress" the length of one more piece.
 * @param {(progress: {downloaded: number, total: number}) => void} onProgress
 */
function progressCounter(onProgress) {
  const length = (value) => (Number.isSafeInteger(value) && value > 0 ? value : 0);
  let downloaded = 0;
  let total = 0;
  return (message) => {
    if (message?.event === 'Started') total = length(message.data?.contentLength);
    else if (message?.event === 'Progress') downloaded += length(message.data?.chunkLength);
    else return;
    onProgress({ downloaded, total });
  };
}

/**
 * @param {object} deps
 * @param {boolean} deps.insideShell
 * @param {'windows'|'android'|'macos'|'unsupported'|'web'} deps.platform the platform label
 * @param {(command: string, args?: object) => Promise<any>} deps.invoke the shell's raw call
 * @param {(url: string) => Promise<void>} deps.openUrl the shell's URL opener
 * @param {typeof fetch} [deps.fetch]
 * @param {() => Promise<void>} [deps.restart] the shell's process restart
 * @param {(onMessage: (message: any) => void) => {handle: object, close: () => void}} [deps.openChannel]
 *   the shell's channel for one call's messages
 * @param {string} [deps.siteOrigin]
 */
export function createUpdateTransport(deps) {
  const { insideShell, platform, invoke, openUrl, restart, openChannel = openShellChannel } = deps;
  const siteOrigin = new URL(deps.siteOrigin ?? SITE_ORIGIN).origin;
  const fetchFn = deps.fetch ?? ((...args) => globalThis.fetch(...args));
  const nativeMac = insideShell && platform === 'macos';
  let pendingCheck = null;
  let offered = null; // what the last check offered: the mobile package, or the Mac version

  async function readAppVersion() {
    if (!insideShell) return APP_VERSION;
    return String(await invoke('plugin:app|version'));
  }

  async function invokeNativeUpdate(request, { channel } = {}) {
    if (!nativeMac) throw new Error(UpdateTransportText.macOnly);
    const args = { request };
    if (channel) args.onEvent = channel;
    return invoke('native_app_update', args);
  }

  async function checkManifest(currentVersion) {
    const response = await fetchFn(new URL(MANIFEST_PATH, siteOrigin).href, {
      cache: 'no-store',
      headers: { Accept: 'application/json' },
    });
    if (!response.ok) throw new Error(UpdateTransportText.manifestFailed(response.status));
    const manifest = await response.json();
    const entry = manifest?.platforms?.androidArm64;
    const version = String(manifest?.version ?? '');
    const url = typeof entry?.url === 'string' ? new URL(entry.url) : null;
    // The package is opened by the system: only an https address of our own site is handed on.
    const safeUrl = url && url.protocol === 'https:' && url.origin === siteOrigin ? url.href : null;
    if (!safeUrl || compareVersions(version, currentVersion) <= 0) {
      offered = null;
      return { available: false, currentVersion, platform };
    }
    offered = { version, url: safeUrl };
    return { available: true, version, currentVersion, notes: String(manifest?.notes ?? ''), platform };
  }

  async function runCheck() {
    const currentVersion = await readAppVersion();
    if (!insideShell) return { available: false, currentVersion, platform: 'web', reason: 'web' };
    if (platform === 'windows')
      return { available: false, currentVersion, platform, reason: 'manual-download' };
    if (platform === 'android') return checkManifest(currentVersion);
    if (platform !== 'macos') throw new Error(UpdateTransportText.unsupported);
    const answer = await invokeNativeUpdate({ action: 'check' });
    offered = answer?.available ? { version: answer.version } : null;
    return { currentVersion, ...answer, platform };
  }

  /** One check at a time: callers during a check share its result. */
  function checkForUpdate() {
    if (!pendingCheck) {
      pendingCheck = runCheck().finally(() => {
        pendingCheck = null;
      });
    }
    return pendingCheck;
  }

  function requireOffer() {
    if (platform !== 'macos' && platform !== 'android') throw new Error(UpdateTransportText.unsupported);
    if (!offered) throw new Error(UpdateTransportText.checkFirst);
    return offered;
  }

  async function downloadUpdate({ onProgress } = {}) {
    const offer = requireOffer();
    if (platform === 'android') return { downloadReady: false, requiresSystemConfirmation: true };
    const channel = nativeMac && onProgress ? openChannel(progressCounter(onProgress)) : null;
    try {
      await invokeNativeUpdate({ action: 'download', version: offer.version }, { channel: channel?.handle });
    } finally {
      channel?.close();
    }
    return { downloadReady: true, version: offer.version };
  }

  async function installUpdate() {
    const offer = requireOffer();
    if (platform === 'android') return openUrl(offer.url);
    return invokeNativeUpdate({ action: 'install', version: offer.version });
  }

  async function setIntent({ version, intent }) {
    if (!nativeMac) return null;
    return invokeNativeUpdate({ action: 'setIntent', version, intent: intent ?? null });
  }

  async function relaunch() {
    if (!nativeMac || !restart) throw new Error(UpdateTransportText.noRelaunch);
    return restart();
  }

  async function readNativeUpdateStatus() {
    return nativeMac ? invokeNativeUpdate({ action: 'status' }) : null;
  }

  async function acknowledgeUpdateLaunch() {
    return nativeMac ? invokeNativeUpdate({ action: 'ackReady' }) : null;
  }

  /** Opens the site's origin, scheme and host alone, in the system's browser. */
  async function openDownloadPage() {
    if (!(insideShell && platform === 'windows')) throw new Error(UpdateTransportText.windowsOnly);
    await openUrl(siteOrigin);
  }

  return {
    siteHost: new URL(siteOrigin).host,
    readAppVersion,
    checkForUpdate,
    downloadUpdate,
    installUpdate,
    setIntent,
    relaunch,
    readNativeUpdateStatus,
    acknowledgeUpdateLaunch,
    openDownloadPage,
    /** The five operations the controller receives. */
    controllerTransport: () => ({
      check: checkForUpdate,
      download: downloadUpdate,
      install: installUpdate,
      setIntent,
      relaunch,
    }),
  };
}
