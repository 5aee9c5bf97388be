import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchChromium } from './support/chromium.mjs';
import { sourceDir, startStaticServer } from './support/static_server.mjs';

let server;
let sources;
let browser;
before(async () => {
  server = await startStaticServer();
  sources = await startStaticServer(sourceDir, { pages: { '/': '<!doctype html><link rel="icon" href="data:,"><title>modules</title>' } });
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  await sources?.close();
  await server?.close();
});

function collectErrors(page) {
  const errors = [];
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('response', (response) => {
    if (response.status() >= 400) errors.push(`${response.status()} ${response.url()}`);
  });
  return errors;
}

test('the page loads outside the shell without errors and starts', async () => {
  const page = await browser.context.newPage();
  const errors = collectErrors(page);
  await page.goto(`${server.origin}/`);
  assert.equal(await page.title(), 'Tarnwick');
  await page.waitForFunction(() => document.getElementById('sync-button').dataset.state);
  assert.equal(await page.locator('#startup-error').isHidden(), true);
  assert.equal(await page.locator('#app-downloads').isVisible(), true);
  assert.equal(await page.getByText('想到什么，就写下来。').isVisible(), true);
  assert.equal(await page.evaluate(() => typeof globalThis.__tarnwickFlushBeforeClose), 'function');
  assert.equal(await page.evaluate(() => globalThis.__tarnwickFlushBeforeClose()), true);
  assert.deepEqual(errors, []);
  await page.close();
});

test('with scripts off the page shows the empty state, the list and no dialog', async () => {
  const page = await browser.context.newPage();
  await page.route('**/*.js', (route) => route.abort());
  await page.goto(`${server.origin}/`);
  assert.equal(await page.getByText('想到什么，就写下来。').isVisible(), true);
  assert.equal(await page.locator('#note-count').textContent(), '0 篇');
  assert.equal(await page.locator('dialog[open]').count(), 0);
  for (const hidden of ['#settings-overlay', '#startup-error', '#editor-view', '#update-notice']) {
    assert.equal(await page.locator(hidden).isHidden(), true, hidden);
  }
  await page.close();
});

test('the shell modules say so when the page runs outside the shell', async () => {
  const page = await browser.context.newPage();
  const errors = collectErrors(page);
  await page.goto(`${sources.origin}/`);
  const outcome = await page.evaluate(async () => {
    const [core, event, app, opener, process] = await Promise.all(
      ['core', 'event', 'app', 'opener', 'process'].map((name) => import(`/shell/${name}.js`)),
    );
    const calls = {
      invoke: () => core.invoke('plugin:app|version'),
      listen: () => event.listen('tarnwick-transfer-drop', () => {}),
      once: () => event.once('tarnwick-transfer-drop', () => {}),
      emit: () => event.emit('tarnwick-test', 1),
      emitTo: () => event.emitTo('main', 'tarnwick-test', 1),
      getVersion: () => app.getVersion(),
      openUrl: () => opener.openUrl('https://tarnwick.example/'),
      exit: () => process.exit(0),
      relaunch: () => process.relaunch(),
    };
    const results = { isInsideShell: core.isInsideShell() };
    for (const [name, call] of Object.entries(calls)) {
      results[name] = await call().then(
        () => 'resolved',
        (error) => `${error.name}: ${error.message}`,
      );
    }
    return results;
  });

  assert.equal(outcome.isInsideShell, false);
  for (const name of ['invoke', 'listen', 'once', 'emit', 'emitTo', 'getVersion', 'openUrl', 'exit', 'relaunch']) {
    assert.equal(outcome[name], 'NotInsideShellError: not inside the shell', name);
  }
  assert.deepEqual(errors, []);
  await page.close();
});
