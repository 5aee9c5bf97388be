// Checks the built page (web/dist/index.html, after "npm run build" in web/): every element the
// scripts look up exists exactly once, the page starts in its documented state, and nothing in
// it needs an inline script or inline style, which the page's policy refuses.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { before, describe, test } from 'node:test';

import { descendants, parseHtml, textOf } from './support/html_tree.mjs';

const pagePath = new URL('../../../web/dist/index.html', import.meta.url);

const SIDEBAR_IDS = [
  'new-note', 'app-downloads', 'open-transfers', 'open-recordings', 'record-entry-icon', 'record-entry-label',
  'record-entry-stop', 'search', 'clear-search', 'list-title', 'note-count', 'trash-controls',
  'trash-selection-count', 'trash-select-mode', 'trash-batch-actions', 'trash-select-all',
  'trash-restore-selected', 'trash-purge-selected', 'trash-message', 'trash-retry-connection', 'notes-list',
  'sync-button', 'sync-label', 'settings-button',
];
const EDITOR_IDS = [
  'editor-empty', 'empty-new-note', 'editor-view', 'back-button', 'edited-time', 'word-count', 'share-note',
  'note-more', 'add-image', 'pin-note', 'delete-note', 'purge-note', 'compose-image', 'format-heading',
  'format-bullet', 'format-checklist', 'format-quote', 'compose-record', 'image-input', 'editor',
  'editor-preview', 'attachment-section', 'editor-status', 'editor-mode-control', 'edit-mode', 'preview-mode',
];
const SHARE_IDS = [
  'note-share-dialog', 'note-share-title', 'note-share-description', 'close-note-share', 'share-preview-title',
  'share-preview-body', 'share-copy', 'share-export',
];
const SETTINGS_IDS = [
  'settings-overlay', 'settings-title', 'settings-description', 'close-settings', 'device-connection-title',
  'device-connection-state', 'pair-add-device', 'pair-connect-device', 'server-url', 'server-token',
  'vault-key', 'reveal-vault-key', 'generate-vault-key', 'copy-vault-key', 'markdown-vault-card',
  'markdown-vault-title', 'markdown-vault-path', 'markdown-vault-open', 'markdown-vault-choose',
  'markdown-vault-default', 'markdown-vault-toggle', 'markdown-vault-status', 'markdown-default-handler',
  'markdown-default-status', 'note-export-cleanup', 'note-export-cleanup-title', 'retry-note-export-cleanup',
  'ai-access-title', 'copy-ai-command', 'copy-ai-config', 'ai-access-status', 'update-title', 'current-version',
  'check-update', 'automatic-updates-row', 'automatic-updates', 'update-status', 'cancel-update-wait',
  'update-detail', 'settings-error', 'cancel-settings', 'save-settings',
];
const RELAY_IDS = [
  'image-viewer', 'image-viewer-title', 'utility-dialog', 'utility-title', 'close-utility', 'recording-console',
  'recording-state', 'recording-timer', 'recording-submit', 'recording-pause', 'recording-photo',
  'recording-album', 'recording-stop', 'recording-cancel', 'recording-photos', 'recording-photo-input',
  'recording-album-input', 'recording-notice', 'import-recording', 'recording-sources', 'scan-recordings',
  'connect-voice-memos', 'add-recording-source', 'transfer-dropzone', 'pick-transfer', 'pick-folder',
  'transfer-file-input', 'transfer-folder-input', 'recording-file-input', 'utility-list-title',
  'refresh-transfers', 'utility-status', 'utility-progress', 'pause-transfer', 'transfer-list', 'utility-budget',
  'utility-settings',
];
const OVERLAY_IDS = [
  'update-notice', 'update-notice-text', 'postpone-update', 'transfer-drag-hint', 'toast', 'startup-error',
  'startup-error-title', 'startup-error-reason', 'startup-error-safety', 'startup-error-next',
  'startup-error-code',
];

// Texts the scripts replace during start-up, and fixed texts the panels rely on.
const INITIAL_TEXTS = {
  'list-title': '最近',
  'note-count': '0 篇',
  'edited-time': '刚刚修改',
  'word-count': '0 字',
  'sync-label': '仅保存在本机',
  'editor-status': '仅保存在本机',
  'current-version': '正在读取版本…',
  'update-status': '正在读取更新设置…',
  'markdown-vault-status': '正在读取本地文件夹…',
  'trash-selection-count': '选择笔记后批量处理',
  'recording-timer': '00:00',
  'utility-list-title': '最近中转',
  'startup-error-title': '暂时无法打开笔记',
  'startup-error-safety': '本机数据尚未完成打开，已停止新的写入。此页面不会删除、重建数据或更换同步配置。',
  'settings-title': '同步设置',
  'utility-title': '声音与文件',
  'trash-message': '',
  'toast': '',
  'settings-error': '',
  'startup-error-reason': '',
  'startup-error-next': '',
  'startup-error-code': '',
  'notes-list': '',
};

const HIDDEN_AT_LOAD = [
  'settings-overlay', 'editor-view', 'trash-controls', 'startup-error', 'update-notice', 'transfer-drag-hint',
  'purge-note', 'clear-search', 'record-entry-stop', 'trash-batch-actions', 'trash-retry-connection',
  'image-input', 'editor-preview', 'attachment-section', 'editor-mode-control', 'markdown-vault-card',
  'note-export-cleanup', 'automatic-updates-row', 'cancel-update-wait', 'markdown-default-handler',
  'recording-console', 'recording-submit', 'recording-pause', 'recording-photo', 'recording-album',
  'recording-stop', 'recording-cancel', 'recording-photos', 'connect-voice-memos', 'utility-progress',
  'utility-budget',
];
const SHOWN_AT_LOAD = ['editor-empty', 'app-downloads', 'notes-list', 'sync-button', 'toast', 'transfer-dropzone'];

let page;
let elements;
const byId = (id) => elements.filter((element) => element.attrs.get('id') === id);
const one = (id) => {
  const found = byId(id);
  assert.equal(found.length, 1, `#${id} appears ${found.length} times`);
  return found[0];
};

before(() => {
  let html;
  try {
    html = readFileSync(pagePath, 'utf8');
  } catch (error) {
    throw new Error(`no built page (${error.code}): run "npm run build" in web/ first`);
  }
  page = parseHtml(html);
  elements = descendants(page);
});

describe('the built page', () => {
  test('has every element the scripts look up exactly once, and no id twice', () => {
    for (const id of [...SIDEBAR_IDS, ...EDITOR_IDS, ...SHARE_IDS, ...SETTINGS_IDS, ...RELAY_IDS, ...OVERLAY_IDS]) {
      one(id);
    }
    const seen = new Map();
    for (const element of elements) {
      const id = element.attrs.get('id');
      if (id !== undefined) seen.set(id, (seen.get(id) ?? 0) + 1);
    }
    assert.deepEqual([...seen].filter(([, count]) => count > 1), []);
  });

  test('finds its collections by attribute', () => {
    const tabs = elements.filter((element) => element.attrs.get('class')?.split(' ').includes('filter-tab'));
    assert.deepEqual(
      tabs.map((tab) => [tab.attrs.get('data-view'), tab.attrs.get('aria-pressed'), tab.attrs.get('class')]),
      [
        ['notes', 'true', 'filter-tab is-active'],
        ['trash', 'false', 'filter-tab'],
      ],
    );
    const formats = elements.filter((element) => element.attrs.has('data-format'));
    assert.deepEqual(
      formats.map((button) => [button.attrs.get('id'), button.attrs.get('data-format')]),
      [
        ['format-heading', 'heading'],
        ['format-bullet', 'bullet'],
        ['format-checklist', 'checklist'],
        ['format-quote', 'quote'],
      ],
    );
    const utilityTabs = elements.filter((element) => element.attrs.has('data-utility-view'));
    assert.deepEqual(
      utilityTabs.map((tab) => [tab.attrs.get('data-utility-view'), tab.attrs.get('aria-pressed')]),
      [
        ['transfer', 'true'],
        ['recording', 'false'],
      ],
    );
  });

  test('starts with the placeholder texts', () => {
    for (const [id, text] of Object.entries(INITIAL_TEXTS)) assert.equal(textOf(one(id)), text, `#${id}`);
  });

  test('starts with the hidden regions hidden, the empty state shown and every dialog closed', () => {
    for (const id of HIDDEN_AT_LOAD) assert.ok(one(id).attrs.has('hidden'), `#${id} should start hidden`);
    for (const id of SHOWN_AT_LOAD) assert.ok(!one(id).attrs.has('hidden'), `#${id} should start shown`);
    const dialogs = elements.filter((element) => element.tag === 'dialog');
    assert.deepEqual(
      dialogs.map((dialog) => dialog.attrs.get('id')),
      ['note-share-dialog', 'image-viewer', 'utility-dialog'],
    );
    for (const dialog of dialogs) assert.ok(!dialog.attrs.has('open'), `#${dialog.attrs.get('id')} is open`);
  });

  test('keeps the body regions in their order', () => {
    const body = elements.find((element) => element.tag === 'body');
    const regions = body.children
      .filter((node) => node.type === 'element')
      .map((element) => element.attrs.get('id') ?? element.attrs.get('class'));
    assert.deepEqual(regions, [
      'app-shell',
      'note-share-dialog',
      'settings-overlay',
      'image-viewer',
      'utility-dialog',
      'update-notice',
      'transfer-drag-hint',
      'toast',
      'startup-error',
    ]);
  });

  test('needs no inline script, inline handler or inline style', () => {
    const scripts = elements.filter((element) => element.tag === 'script');
    assert.ok(scripts.length > 0);
    for (const script of scripts) {
      assert.ok(script.attrs.get('src'), 'a script without src');
      assert.equal(script.children.length, 0, 'a script with a body');
    }
    assert.deepEqual(elements.filter((element) => element.tag === 'style').length, 0);
    for (const element of elements) {
      for (const name of element.attrs.keys()) {
        assert.ok(!name.startsWith('on'), `<${element.tag}> has ${name}`);
        assert.notEqual(name, 'style', `<${element.tag} id=${element.attrs.get('id')}> has a style attribute`);
      }
    }
  });

  test('has the document head in its order', () => {
    const html = elements.find((element) => element.tag === 'html');
    assert.equal(html.attrs.get('lang'), 'zh-CN');
    const head = elements.find((element) => element.tag === 'head');
    const summary = head.children
      .filter((node) => node.type === 'element')
      .map((element) => {
        const attrs = element.attrs;
        switch (element.tag) {
          case 'meta':
            return attrs.has('charset') ? `charset ${attrs.get('charset')}` : `${attrs.get('name')} ${attrs.get('content')}`;
          case 'title':
            return `title ${textOf(element)}`;
          case 'link':
            return `${attrs.get('rel')} ${attrs.has('crossorigin') ? 'crossorigin ' : ''}${attrs.get('type') ?? ''}`.trim();
          case 'script':
            return `script ${attrs.get('type')}${attrs.has('crossorigin') ? ' crossorigin' : ''}`;
          default:
            return element.tag;
        }
      });
    assert.deepEqual(summary, [
      'charset UTF-8',
      'viewport width=device-width, initial-scale=1, viewport-fit=cover',
      'theme-color #f5f3ee',
      'description 极简、本地优先、自托管的纯文字笔记。',
      'title Tarnwick',
      'icon image/png',
      'manifest',
      'script module crossorigin',
      'stylesheet crossorigin',
    ]);
    const links = head.children.filter((node) => node.type === 'element' && node.tag === 'link');
    assert.match(links[0].attrs.get('href'), /^\/assets\/tarnwick-icon-192-[\w-]+\.png$/);
    assert.match(links[1].attrs.get('href'), /^\/assets\/manifest-[\w-]+\.webmanifest$/);
    assert.match(links[2].attrs.get('href'), /^\/assets\/index-[\w-]+\.css$/);
    const script = head.children.find((node) => node.type === 'element' && node.tag === 'script');
    assert.match(script.attrs.get('src'), /^\/assets\/index-[\w-]+\.release\.js$/);
  });

  test('gives the download links a new browsing context without an opener', () => {
    const links = descendants(one('app-downloads')).filter((element) => element.tag === 'a');
    assert.deepEqual(
      links.map((link) => [textOf(link), new URL(link.attrs.get('href')).pathname]),
      [
        ['下载 Mac', '/downloads/Tarnwick-0.9.14-macOS-universal.dmg'],
        ['下载安卓', '/downloads/Tarnwick-0.9.14-Android-arm64-internal.apk'],
        ['Windows', '/downloads/Tarnwick-0.9.14-Windows-x64-setup.exe'],
      ],
    );
    for (const link of links) {
      assert.ok(link.attrs.has('download'));
      assert.equal(link.attrs.get('target'), '_blank');
      assert.equal(link.attrs.get('rel'), 'noopener noreferrer');
    }
  });

  test('marks the start-up panel as an alert described by its three paragraphs', () => {
    const panel = one('startup-error');
    assert.equal(panel.attrs.get('role'), 'alert');
    assert.equal(panel.attrs.get('tabindex'), '-1');
    assert.equal(panel.attrs.get('aria-labelledby'), 'startup-error-title');
    assert.equal(panel.attrs.get('aria-describedby'), 'startup-error-reason startup-error-safety startup-error-next');
    assert.equal(descendants(panel).filter((element) => element.tag === 'button').length, 0);
    assert.equal(textOf(one('startup-error-code').parent), '诊断编号：');
  });
});
