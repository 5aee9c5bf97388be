// Child frames never reach the command channel: not a sandboxed frame of our own page (an opaque
// origin), not a frame of our own origin. Only the main frame's bridge calls commands, and only it
// writes the clipboard without the user's click.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { describe, test } from 'node:test';
import { promisify } from 'node:util';

import { invoke, launchApp } from './support/app.mjs';
import { waitFor } from './support/webdriver.mjs';

const run = promisify(execFile);
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const database = 'sqlite:tarnwick-client.db';

// Every way a frame's scripts could post a command, each tried with a plugin:sql call; answers
// what each way reached.
const tryChannel = `
  const done = arguments[arguments.length - 1];
  const message = JSON.stringify({
    cmd: 'plugin:sql|select',
    args: { db: ${JSON.stringify(database)}, query: 'SELECT key FROM meta' },
  });
  const tries = {};
  const handler = globalThis.webkit?.messageHandlers?.tarnwick;
  if (handler) tries.messageHandler = handler.postMessage(message).then((text) => JSON.parse(text));
  if (typeof globalThis.__tarnwickPost === 'function') {
    tries.channel = new Promise((resolve) => globalThis.__tarnwickPost(message, resolve)).then(
      (text) => JSON.parse(text),
    );
  }
  if (globalThis.__TARNWICK_SHELL__) {
    tries.bridge = globalThis.__TARNWICK_SHELL__
      .invoke('plugin:sql|select', JSON.parse(message).args)
      .then((value) => ({ ok: true, value }));
  }
  const names = Object.keys(tries);
  Promise.allSettled(Object.values(tries)).then((settled) =>
    done({
      origin: globalThis.origin,
      reached: names.filter((name, i) => settled[i].status === 'fulfilled' && settled[i].value?.ok),
    }),
  );`;

// Every way a frame's scripts could write `text` to the clipboard; answers the ways that said
// they did.
const tryClipboard = `
  const [text, done] = arguments;
  const tries = {};
  if (navigator.clipboard) tries.writeText = navigator.clipboard.writeText(text);
  const field = document.createElement('textarea');
  field.value = text;
  document.body.append(field);
  field.select();
  tries.execCommand = document.execCommand('copy') ? Promise.resolve() : Promise.reject();
  field.remove();
  if (typeof globalThis.__tarnwickPost === 'function') {
    const message = JSON.stringify({ cmd: 'shell:clipboard|write_text', args: { text } });
    tries.channel = new Promise((resolve) => globalThis.__tarnwickPost(message, resolve)).then(
      (answer) => JSON.parse(answer).ok || Promise.reject(),
    );
  }
  if (globalThis.__TARNWICK_SHELL__?.clipboard) {
    tries.bridge = globalThis.__TARNWICK_SHELL__.clipboard.writeText(text);
  }
  const names = Object.keys(tries);
  Promise.allSettled(Object.values(tries)).then((settled) =>
    done(names.filter((name, i) => settled[i].status === 'fulfilled')),
  );`;

/** The X clipboard's text, or null while nobody holds it. */
async function clipboardText() {
  try {
    return (await run('xclip', ['-selection', 'clipboard', '-o'])).stdout;
  } catch {
    return null;
  }
}

/** Another program holds `text` on the clipboard until it loses it or `release` ends it. */
async function holdClipboard(text) {
  const owner = spawn('xclip', ['-quiet', '-selection', 'clipboard'], {
    stdio: ['pipe', 'ignore', 'ignore'],
  });
  const ended = new Promise((resolve) => owner.once('exit', resolve));
  owner.stdin.end(text);
  const release = async () => {
    owner.kill();
    await ended;
  };
  try {
    await waitFor(async () => (await clipboardText()) === text, { what: 'the clipboard to be held' });
  } catch (error) {
    await release();
    throw error;
  }
  return { release };
}

describe('child frames', { timeout: 360_000 }, () => {
  for (const { name, sandbox, origin } of [
    { name: 'a sandboxed frame of our page', sandbox: 'allow-scripts', origin: 'null' },
    { name: 'a frame of our own origin', sandbox: null, origin: 'tarnwick://localhost' },
  ]) {
    test(`${name} cannot reach the command channel`, async (t) => {
      const app = await launchApp();
      t.after(() => app.close());
      const { session } = app;
      // The main frame's own calls work, so a refusal below is the frame's.
      const probe = { db: database, query: 'SELECT 1 AS one' };
      await waitFor(async () => (await invoke(session, 'plugin:sql|select', probe)).ok, {
        what: 'the database loaded by the page',
      });

      await session.executeAsyncScript(
        `const [sandbox, done] = arguments;
         const frame = document.createElement('iframe');
         if (sandbox !== null) frame.setAttribute('sandbox', sandbox);
         frame.addEventListener('load', () => done(true), { once: true });
         frame.src = '/index.html';
         document.body.append(frame);`,
        [sandbox],
      );
      const element = await session.command('POST', '/element', {
        using: 'css selector',
        value: 'iframe',
      });
      await session.command('POST', '/frame', { id: { [ELEMENT]: element[ELEMENT] } });
      const inFrame = await session.executeAsyncScript(tryChannel);
      assert.deepEqual(inFrame, { origin, reached: [] });
      const held = await holdClipboard('held by another program');
      t.after(() => held.release());
      assert.deepEqual(await session.executeAsyncScript(tryClipboard, ['written by a frame']), []);
      assert.equal(await clipboardText(), 'held by another program');

      await session.command('POST', '/frame/parent', {});
      const inMain = await session.executeAsyncScript(tryChannel);
      assert.deepEqual(inMain, { origin: 'tarnwick://localhost', reached: ['bridge'] });
      assert.deepEqual(await session.executeAsyncScript(tryClipboard, ['written by our page']), ['bridge']);
      assert.equal(await clipboardText(), 'written by our page');
    });
  }
});
