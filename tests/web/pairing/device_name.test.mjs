import assert from 'node:assert/strict';
import { test } from 'node:test';

import { pairingDeviceName } from '../../../web/src/pairing/device_name.js';

test('the name a device gives itself', () => {
  const linux =
    'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/60.5 Safari/605.1.15';
  const cases = [
    [
      { userAgent: 'Mozilla/5.0 (Linux; Android 14) Chrome/120', platform: 'Linux armv8l' },
      false,
      '安卓手机',
    ],
    [{ userAgent: '', platform: 'MacIntel' }, false, 'Mac'],
    [
      { userAgent: '', platform: 'Linux x86_64', userAgentData: { platform: 'macOS' } },
      false,
      'Mac',
    ],
    [{ userAgent: '', platform: 'Win32' }, false, 'Windows 电脑'],
    [{ userAgent: linux, platform: 'Linux x86_64' }, false, '浏览器设备'],
    // Our desktop shell stands in for the Windows edition; its user agent is left as it is.
    [{ userAgent: linux, platform: 'Linux x86_64' }, true, 'Windows 电脑'],
  ];
  for (const [navigator, windowsShell, name] of cases) {
    assert.equal(pairingDeviceName({ navigator, windowsShell }), name, JSON.stringify(navigator));
  }
});
