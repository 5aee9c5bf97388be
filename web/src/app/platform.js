// Platform flags, computed once. This desktop shell counts as the Windows edition: where the
// interface asks for Windows it asks "inside the shell, and neither Apple nor Android". The user
// agent is read as it is, never replaced.

// Every test ignores letter case: shells and browsers differ in how they write these names.
const APPLE_PLATFORM = /Mac|iPhone|iPad|iPod/i;
const MAC_USER_AGENT = /Macintosh|Mac OS X/i;
const ANDROID_USER_AGENT = /Android/i;
const MAC_PLATFORM = /Mac/i;

/**
 * @typedef {object} PlatformFlags
 * @property {boolean} insideShell the shell's bridge is in the page
 * @property {boolean} applePlatform shortcuts read "⌘" and use Meta
 * @property {boolean} macShell inside the shell on a Mac
 * @property {boolean} markdownFolderSupported the Markdown folder mirror may run
 * @property {boolean} androidShell inside the shell on Android
 * @property {boolean} windowsShell inside the shell, and neither Apple nor Android
 * @property {'windows'|'android'|'macos'|'unsupported'|'web'} updatePlatform
 */

/**
 * @param {{insideShell: boolean, navigator: {userAgent?: string, platform?: string,
 *   userAgentData?: {platform?: string}}}} options
 * @returns {PlatformFlags}
 */
export function computePlatformFlags({ insideShell, navigator }) {
  const userAgent = String(navigator?.userAgent ?? '');
  const platform = String(navigator?.platform ?? '');
  const reportedPlatform = navigator?.userAgentData?.platform || platform;
  const applePlatform = APPLE_PLATFORM.test(reportedPlatform);
  const macUserAgent = MAC_USER_AGENT.test(userAgent);
  const androidUserAgent = ANDROID_USER_AGENT.test(userAgent);

  const macShell = insideShell && macUserAgent;
  const androidShell = insideShell && androidUserAgent;
  const windowsShell = insideShell && !applePlatform && !macUserAgent && !androidUserAgent;

  let updatePlatform = 'web';
  if (insideShell) {
    if (androidShell) updatePlatform = 'android';
    else if (macShell) updatePlatform = 'macos';
    else if (windowsShell) updatePlatform = 'windows';
    else updatePlatform = 'unsupported';
  }

  return Object.freeze({
    insideShell,
    applePlatform,
    macShell,
    markdownFolderSupported: insideShell && MAC_PLATFORM.test(platform),
    androidShell,
    windowsShell,
    updatePlatform,
  });
}
