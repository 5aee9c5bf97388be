// The name this device gives itself in offers and joins. Inside our desktop shell that is the
// Windows edition's name (the shell stands in for it on this platform).

/**
 * @param {{navigator?: {userAgent?: string, platform?: string, userAgentData?: {platform?: string}},
 *   windowsShell?: boolean}} options
 */
export function pairingDeviceName({ navigator, windowsShell = false }) {
  if (/Android/i.test(String(navigator?.userAgent ?? ''))) return '安卓手机';
  const platform = String(navigator?.userAgentData?.platform || navigator?.platform || '');
  if (/mac/i.test(platform)) return 'Mac';
  if (windowsShell || /win/i.test(platform)) return 'Windows 电脑';
  return '浏览器设备';
}
