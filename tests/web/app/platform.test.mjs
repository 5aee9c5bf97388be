import assert from 'node:assert/strict';
import { test } from 'node:test';

import { computePlatformFlags } from '../../../web/src/app/platform.js';
import { isUsableServerUrl } from '../../../web/src/app/server_address.js';

const LINUX_WEBKIT = {
  userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/60.5 Safari/605.1.15',
  platform: 'Linux x86_64',
};
const MAC_SAFARI = {
  userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko)',
  platform: 'MacIntel',
};
const ANDROID = {
  userAgent: 'Mozilla/5.0 (Linux; Android 14; PJD110) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120',
  platform: 'Linux armv81',
};
const IPAD_HINTS = { userAgent: 'Mozilla/5.0', platform: 'Linux', userAgentData: { platform: 'iPad' } };

test('the platform flags, with this desktop shell as the Windows edition', () => {
  const cases = [
    ['our shell on Linux', true, LINUX_WEBKIT, { windowsShell: true, macShell: false, androidShell: false, applePlatform: false, markdownFolderSupported: false, updatePlatform: 'windows' }],
    ['a browser on Linux', false, LINUX_WEBKIT, { windowsShell: false, macShell: false, androidShell: false, applePlatform: false, markdownFolderSupported: false, updatePlatform: 'web' }],
    ['a shell on a Mac', true, MAC_SAFARI, { windowsShell: false, macShell: true, androidShell: false, applePlatform: true, markdownFolderSupported: true, updatePlatform: 'macos' }],
    ['a browser on a Mac', false, MAC_SAFARI, { windowsShell: false, macShell: false, androidShell: false, applePlatform: true, markdownFolderSupported: false, updatePlatform: 'web' }],
    ['a shell on Android', true, ANDROID, { windowsShell: false, macShell: false, androidShell: true, applePlatform: false, markdownFolderSupported: false, updatePlatform: 'android' }],
    ['platform hints win over navigator.platform', false, IPAD_HINTS, { windowsShell: false, macShell: false, androidShell: false, applePlatform: true, markdownFolderSupported: false, updatePlatform: 'web' }],
  ];
  for (const [label, insideShell, navigator, expected] of cases) {
    const flags = computePlatformFlags({ insideShell, navigator });
    const picked = Object.fromEntries(Object.keys(expected).map((key) => [key, flags[key]]));
    assert.deepEqual(picked, expected, label);
    assert.equal(flags.insideShell, insideShell, label);
  }
});

test('a server address is usable over https, or over http on this machine only', () => {
  const cases = [
    ['https://sync.example.com', true],
    ['https://sync.example.com/base/', true],
    ['http://127.0.0.1:8787', true],
    ['http://127.3.4.5', true],
    ['http://localhost:9', true],
    ['http://[::1]:8080', true],
    ['http://192.168.1.5', false],
    ['http://127.0.0.1.example.com', false],
    ['ftp://example.com', false],
    ['not a url', false],
    ['', false],
    [null, false],
  ];
  for (const [address, usable] of cases) assert.equal(isUsableServerUrl(address), usable, String(address));
});

test('the Mac and Android names are found in any letter case', () => {
  const cases = [
    ['mac os x in lower case', 'Mozilla/5.0 (macintosh; intel mac os x 14_0)', 'Linux x86_64', { macShell: true, androidShell: false, windowsShell: false, markdownFolderSupported: false, updatePlatform: 'macos' }],
    ['MACINTOSH alone', 'Mozilla/5.0 (MACINTOSH)', 'Linux x86_64', { macShell: true, androidShell: false, windowsShell: false, markdownFolderSupported: false, updatePlatform: 'macos' }],
    ['Mac Os X in mixed case', 'Mozilla/5.0 (X11; Mac Os X)', 'Linux x86_64', { macShell: true, androidShell: false, windowsShell: false, markdownFolderSupported: false, updatePlatform: 'macos' }],
    ['android in lower case', 'Mozilla/5.0 (Linux; android 14)', 'Linux armv81', { macShell: false, androidShell: true, windowsShell: false, markdownFolderSupported: false, updatePlatform: 'android' }],
    ['ANDROID in upper case', 'Mozilla/5.0 (Linux; ANDROID 14)', 'Linux armv81', { macShell: false, androidShell: true, windowsShell: false, markdownFolderSupported: false, updatePlatform: 'android' }],
    ['a platform string macintel', 'Mozilla/5.0 (X11; Linux x86_64)', 'macintel', { macShell: false, androidShell: false, windowsShell: false, markdownFolderSupported: true, updatePlatform: 'unsupported' }],
    ['a platform string MACPPC', 'Mozilla/5.0 (X11; Linux x86_64)', 'MACPPC', { macShell: false, androidShell: false, windowsShell: false, markdownFolderSupported: true, updatePlatform: 'unsupported' }],
  ];
  for (const [label, userAgent, platform, expected] of cases) {
    const flags = computePlatformFlags({ insideShell: true, navigator: { userAgent, platform } });
    const picked = Object.fromEntries(Object.keys(expected).map((key) => [key, flags[key]]));
    assert.deepEqual(picked, expected, label);
  }
});
