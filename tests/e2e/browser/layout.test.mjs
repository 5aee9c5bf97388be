// The layout's breakpoints and state hooks in Chromium, over the built page.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchChromium } from './support/chromium.mjs';
import { startStaticServer } from './support/static_server.mjs';

let server;
let browser;
before(async () => {
  server = await startStaticServer();
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

async function pageAt(width, height = 800, { reducedMotion = 'no-preference' } = {}) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width, height });
  await page.emulateMedia({ reducedMotion });
  await page.goto(`${server.origin}/`);
  // Start-up has drawn once it wrote a sync state.
  await page.waitForFunction(() => document.getElementById('sync-button').dataset.state);
  return page;
}

function measure(page) {
  return page.evaluate(() => {
    const style = (selector) => getComputedStyle(document.querySelector(selector));
    return {
      singlePaneQuery: matchMedia('(max-width: 760px)').matches,
      sidebarWidthToken: style(':root').getPropertyValue('--sidebar-width').trim(),
      shellDisplay: style('.app-shell').display,
      sidebarWidth: Math.round(document.querySelector('.sidebar').getBoundingClientRect().width),
      editorPosition: style('.editor-panel').position,
      editorVisibility: style('.editor-panel').visibility,
      backButtonShown: style('.back-button').display !== 'none',
    };
  });
}

describe('layout', () => {
  test('two panes above 760 px, the list 320 px wide above 1060 and 300 px up to it', async () => {
    for (const [width, listWidth, token] of [
      [1280, 320, '320px'],
      [1061, 320, '320px'],
      [1060, 300, '300px'],
      [780, 300, '300px'],
      [761, 300, '300px'],
    ]) {
      const page = await pageAt(width);
      assert.deepEqual(
        await measure(page),
        {
          singlePaneQuery: false,
          sidebarWidthToken: token,
          shellDisplay: 'grid',
          sidebarWidth: listWidth,
          editorPosition: 'relative',
          editorVisibility: 'visible',
          backButtonShown: false,
        },
        `${width} px`,
      );
      await page.close();
    }
  });

  test('a single pane at 760 px and below: the editor is a hidden layer until the body opens it', async () => {
    for (const width of [760, 480, 360]) {
      const page = await pageAt(width, 900);
      assert.deepEqual(
        await measure(page),
        {
          singlePaneQuery: true,
          sidebarWidthToken: '300px',
          shellDisplay: 'block',
          sidebarWidth: width,
          editorPosition: 'fixed',
          editorVisibility: 'hidden',
          backButtonShown: true,
        },
        `${width} px`,
      );
      await page.close();
    }

    const page = await pageAt(760, 900);
    const opened = await page.evaluate(() => {
      document.body.classList.add('editor-open');
      const panel = getComputedStyle(document.querySelector('.editor-panel'));
      return { visibility: panel.visibility, zIndex: panel.zIndex };
    });
    // Shown at once when opened, hidden only after the slide when closed.
    assert.deepEqual(opened, { visibility: 'visible', zIndex: '10' });
    const soon = await page.evaluate(() => {
      document.body.classList.remove('editor-open');
      return getComputedStyle(document.querySelector('.editor-panel')).visibility;
    });
    assert.equal(soon, 'visible');
    await page.waitForFunction(
      () => getComputedStyle(document.querySelector('.editor-panel')).visibility === 'hidden',
    );
    await page.close();
  });

  test('the hidden attribute wins over any display a class gives', async () => {
    const page = await pageAt(1180);
    const displays = await page.evaluate(() =>
      ['#update-notice', '#transfer-drag-hint', '#startup-error', '#settings-overlay', '#record-entry-stop'].map(
        (selector) => getComputedStyle(document.querySelector(selector)).display,
      ),
    );
    assert.deepEqual(displays, ['none', 'none', 'none', 'none', 'none']);
    await page.close();
  });

  test('with reduced motion nothing slides or fades', async () => {
    const page = await pageAt(760, 900, { reducedMotion: 'reduce' });
    const durations = await page.evaluate(() => {
      const seconds = (value) => Math.max(...value.split(',').map((part) => parseFloat(part)));
      const panel = getComputedStyle(document.querySelector('.editor-panel'));
      const toast = getComputedStyle(document.querySelector('#toast'));
      return [seconds(panel.transitionDuration), seconds(panel.transitionDelay), seconds(toast.transitionDuration)];
    });
    for (const duration of durations) assert.ok(duration < 0.001, String(durations));
    await page.close();
  });

  test('the stacking order of the fixed layers', async () => {
    const page = await pageAt(760, 900);
    const layers = await page.evaluate(() =>
      ['#startup-error', '#transfer-drag-hint', '#update-notice', '#toast', '#settings-overlay', '.editor-panel'].map(
        (selector) => getComputedStyle(document.querySelector(selector)).zIndex,
      ),
    );
    assert.deepEqual(layers, ['10000', '2000', '1000', '40', '30', '10']);
    await page.close();
  });
});
