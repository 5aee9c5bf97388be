import assert from 'node:assert/strict';
import { readdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchChromium } from './support/chromium.mjs';
import { distDir, startStaticServer } from './support/static_server.mjs';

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

// The built chunk of each shell module, e.g. "/assets/event-Ab12_-Cd.release.js".
async function shellChunks() {
  const chunks = {};
  for (const name of await readdir(path.join(distDir, 'assets'))) {
    const match = /^(core|event|app|opener|process)-[\w-]{8}\.release\.js$/.exec(name);
    if (match) chunks[match[1]] = `/assets/${name}`;
  }
  return chunks;
}

test('the page loads outside the shell without errors and the shell modules say so', async () => {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('response', (response) => {
    if (response.status() >= 400) errors.push(`${response.status()} ${response.url()}`);
  });

  await page.goto(`${server.origin}/`);
  assert.equal(await page.title(), 'Tarnwick');
  await page.locator('#shell-status', { hasText: 'not inside the shell' }).waitFor();

  const chunks = await shellChunks();
  assert.deepEqual(Object.keys(chunks).sort(), ['app', 'core', 'event', 'opener', 'process']);
  const outcome = await page.evaluate(async (urls) => {
    const [core, event, app, opener, process] = await Promise.all(
      [urls.core, urls.event, urls.app, urls.opener, urls.process].map((url) => import(url)),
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
  }, chunks);

  assert.equal(outcome.isInsideShell, false);
  for (const name of [
    'invoke',
    'listen',
    'once',
    'emit',
    'emitTo',
    'getVersion',
    'openUrl',
    'exit',
    'relaunch',
  ]) {
    assert.equal(outcome[name], 'NotInsideShellError: not inside the shell', name);
  }
  assert.deepEqual(errors, []);
  await page.close();
});
