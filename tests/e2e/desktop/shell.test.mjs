// The desktop shell as the page sees it, driven through WebKitWebDriver.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as delay } from 'node:timers/promises';
import { promisify } from 'node:util';

import { invoke, launchApp, pageOrigin, waitForPage } from './support/app.mjs';
import { WebDriverError, waitFor } from './support/webdriver.mjs';
import { buildDragSource, dragOntoWindow } from './support/x11.mjs';

const run = promisify(execFile);
// Texts of the program's own error codes; the shell's own texts must never look like one.
const programCode = /^[a-z_]+(:|$)/;

async function haveTools(...tools) {
  for (const [tool, ...args] of tools) {
    try {
      await run(tool, args);
    } catch {
      return false;
    }
  }
  return true;
}

// A stand-in xdg-open first on the app's PATH: it records each address it is asked to open.
async function makeFakeOpener() {
  const dir = await mkdtemp(join(tmpdir(), 'tarnwick-opener-'));
  const log = join(dir, 'opened.txt');
  await writeFile(
    join(dir, 'xdg-open'),
    `#!/bin/sh\nfor address in "$@"; do printf '%s\\n' "$address" >> '${log}'; done\n`,
    { mode: 0o755 },
  );
  return {
    path: `${dir}:${process.env.PATH}`,
    opened: () =>
      readFile(log, 'utf8').then(
        (text) => text.split('\n').filter(Boolean),
        () => [],
      ),
    remove: () => rm(dir, { recursive: true, force: true }),
  };
}

describe('the main window', { timeout: 540_000 }, () => {
  let app;
  let session;
  let opener;
  before(async () => {
    opener = await makeFakeOpener();
    app = await launchApp({ env: { PATH: opener.path } });
    session = app.session;
  });
  after(async () => {
    await app?.close();
    await opener?.remove();
  });

  test('shows our page from our origin in a secure context', async () => {
    const page = await session.executeAsyncScript(`
      const done = arguments[0];
      (async () => {
        const key = await crypto.subtle.generateKey({ name: "AES-GCM", length: 256 }, false, ["encrypt", "decrypt"]);
        const iv = crypto.getRandomValues(new Uint8Array(12));
        const sealed = await crypto.subtle.encrypt({ name: "AES-GCM", iv }, key, new TextEncoder().encode("note"));
        const opened = await crypto.subtle.decrypt({ name: "AES-GCM", iv }, key, sealed);
        return { title: document.title, origin: location.origin, secure: isSecureContext,
                 roundTrip: new TextDecoder().decode(opened) };
      })().then(done, (error) => done({ error: String(error) }));`);
    assert.deepEqual(page, {
      title: 'Tarnwick',
      origin: pageOrigin,
      secure: true,
      roundTrip: 'note',
    });
  });

  test("the page's policy keeps a script element injected later from running", async () => {
    const ran = await session.executeAsyncScript(`
      const done = arguments[0];
      const script = document.createElement("script");
      script.textContent = "globalThis.__injectedRan = true";
      document.head.append(script);
      setTimeout(() => done(globalThis.__injectedRan === true), 300);`);
    assert.equal(ran, false);
  });

  test('invoke resolves with the value of a granted plugin command', async () => {
    assert.deepEqual(await invoke(session, 'plugin:app|version'), { ok: true, value: '0.9.14' });
  });

  test('unknown names and refused plugin operations reject with a shell text', async () => {
    for (const [command, args] of [
      ['native_nope', {}],
      ['native_file_pick ', {}],
      ['Native_file_pick', {}],
      ['plugin:process|restart', {}],
      ['plugin:process|exit', { code: 3 }],
      ['plugin:nope|version', {}],
    ]) {
      const answer = await invoke(session, command, args);
      assert.equal(answer.ok, false, command);
      assert.equal(answer.type, 'string', command);
      assert.doesNotMatch(answer.error, programCode, command);
    }
    // Neither refused process operation ended or restarted the app.
    assert.deepEqual(await invoke(session, 'plugin:app|version'), { ok: true, value: '0.9.14' });
  });

  test('a message that is not a command is answered with an error, not run', async () => {
    // The raw channel is the bridge's alone; what reaches native is what the bridge writes.
    assert.deepEqual(
      await session.executeScript(
        'return [typeof globalThis.webkit?.messageHandlers?.tarnwick, typeof globalThis.__tarnwickPost];',
      ),
      ['undefined', 'undefined'],
    );
    for (const [command, args] of [
      [42, {}],
      ['plugin:app|version', [1]],
      ['plugin:app|version', 'text'],
    ]) {
      const answer = await invoke(session, command, args);
      assert.equal(answer.ok, false, String(command));
      assert.equal(answer.type, 'string');
      assert.doesNotMatch(answer.error, programCode);
    }
  });

  test("an emitted event reaches the page's listener with its name, id and payload", async () => {
    const received = await session.executeAsyncScript(`
      const done = arguments[0];
      const shell = globalThis.__TARNWICK_SHELL__;
      shell.invoke("plugin:event|listen", { event: "tarnwick-e2e" }).then((id) => {
        shell.events.add("tarnwick-e2e", id, (event) => done({ event, expectedId: id }));
        return shell.invoke("plugin:event|emit", { event: "tarnwick-e2e", payload: { n: 1, text: "笔记" } });
      }).catch((error) => done({ error }));`);
    assert.deepEqual(received.event, {
      event: 'tarnwick-e2e',
      id: received.expectedId,
      payload: { n: 1, text: '笔记' },
    });
  });

  test('links meant for a new window go to the opener, which opens only allowed addresses', async () => {
    const site = 'https://tarnwick.example/downloads';
    // [href, target, click options, clicked on a child element]
    const clicks = [
      [`${site}/blank`, '_blank', {}, false],
      [`${site}/ctrl`, '', { ctrlKey: true }, false],
      [`${site}/shift`, '', { shiftKey: true }, false],
      [`${site}/child`, '_BLANK', {}, true],
      ['https://evil.test/blank', '_blank', {}, false],
      ['mailto:support@tarnwick.example', '_blank', {}, false],
      [`${site}/plain`, '', {}, false],
      [`${site}/meta`, '_blank', { metaKey: true }, false],
      [`${site}/alt`, '_blank', { altKey: true }, false],
      [`${site}/middle`, '_blank', { button: 1 }, false],
      [`${pageOrigin}/index.html#x`, '_blank', {}, false],
    ];
    const taken = await session.executeScript(
      `const clicks = arguments[0];
       const taken = [];
       for (const [href, target, options, onChild] of clicks) {
         const link = document.createElement("a");
         link.href = href;
         link.target = target;
         const child = link.appendChild(document.createElement("span"));
         document.body.append(link);
         const record = (event) => {
           taken.push(event.defaultPrevented);
           event.preventDefault(); // the web view must not follow what the opener left
         };
         document.addEventListener("click", record, { once: true });
         (onChild ? child : link).dispatchEvent(
           new MouseEvent("click", { bubbles: true, cancelable: true, composed: true, button: 0, ...options }));
         link.remove();
       }
       return taken;`,
      [clicks],
    );
    assert.deepEqual(taken, [
      true,
      true,
      true,
      true,
      true,
      true,
      false,
      false,
      false,
      false,
      false,
    ]);

    const expected = [`${site}/blank`, `${site}/child`, `${site}/ctrl`, `${site}/shift`];
    await waitFor(async () => (await opener.opened()).length >= expected.length, {
      what: 'the opener',
    });
    await delay(300);
    assert.deepEqual((await opener.opened()).sort(), expected);
  });

  test('the main frame cannot be navigated off our origin', async () => {
    await session.setTimeouts({ pageLoad: 3_000 });
    await assert.rejects(session.navigate('https://example.invalid/'), WebDriverError);
    await session.executeScript(
      "location.href = 'https://example.invalid/elsewhere'; return null;",
    );
    const opened = await session.executeScript(
      "return window.open('https://example.invalid/') === null;",
    );
    await delay(500);
    const where = await session.executeScript(
      'return { href: location.href, bridge: typeof globalThis.__TARNWICK_SHELL__ };',
    );
    assert.equal(opened, true);
    assert.deepEqual(where, { href: `${pageOrigin}/index.html`, bridge: 'object' });
    assert.equal((await session.windowHandles()).length, 1);
  });

  test('opens at 1180 x 780 and Ctrl with the wheel or +/- does not zoom', async (t) => {
    const size = () =>
      session.executeScript(
        'return { width: innerWidth, height: innerHeight, scale: visualViewport.scale, ratio: devicePixelRatio };',
      );
    assert.deepEqual(await size(), { width: 1180, height: 780, scale: 1, ratio: 1 });

    if (!(await haveTools(['xdotool', 'version']))) return t.skip('xdotool is not installed');
    await session.executeScript(
      "globalThis.__ctrlWheel = 0; addEventListener('wheel', (e) => { if (e.ctrlKey) globalThis.__ctrlWheel++; }); return null;",
    );
    const rect = await session.windowRect();
    const x = String(rect.x + Math.floor(rect.width / 2));
    const y = String(rect.y + Math.floor(rect.height / 2));
    await run('xdotool', ['mousemove', x, y]);
    await run('xdotool', [
      'keydown',
      'ctrl',
      'click',
      '4',
      'click',
      '4',
      'click',
      '5',
      'keyup',
      'ctrl',
    ]);
    await run('xdotool', ['key', 'ctrl+plus', 'ctrl+equal', 'ctrl+minus']);
    await delay(500);
    assert.deepEqual(await size(), { width: 1180, height: 780, scale: 1, ratio: 1 });
    assert.equal(await session.executeScript('return globalThis.__ctrlWheel;'), 0);
  });

  test('a file dragged in from another program is not a browser drop for the page', async (t) => {
    if (!(await haveTools(['xdotool', 'version'], ['cc', '--version']))) {
      return t.skip('xdotool or cc is not installed');
    }
    const dir = await mkdtemp(join(tmpdir(), 'tarnwick-drag-'));
    t.after(() => rm(dir, { recursive: true, force: true }));
    const program = await buildDragSource(dir);
    await session.executeScript(`
      globalThis.__pageDrag = [];
      for (const type of ["dragenter", "dragover", "drop"]) {
        document.addEventListener(type, () => globalThis.__pageDrag.push(type), true);
      }
      return null;`);

    const source = await dragOntoWindow(session, program, ['file:///tmp/tarnwick%20drop.txt']);
    t.after(() => source.stop());
    // The drop is over once the shell has taken the addresses; the page saw nothing of it.
    await waitFor(() => source.output().includes('sent'), { what: 'the shell to take the dropped addresses' });

    const page = await session.executeScript(
      'return { events: globalThis.__pageDrag, href: location.href };',
    );
    assert.deepEqual(page, { events: [], href: `${pageOrigin}/index.html` });
  });

  test('cannot be made smaller than 780 x 540', async () => {
    await session.setWindowRect({ width: 400, height: 300 });
    await delay(300);
    const inner = await session.executeScript('return { width: innerWidth, height: innerHeight };');
    assert.ok(inner.width >= 780, `width ${inner.width}`);
    assert.ok(inner.height >= 540, `height ${inner.height}`);
  });
});

describe('a second window under another label', { timeout: 360_000 }, () => {
  let app;
  before(async () => {
    app = await launchApp({ env: { TARNWICK_TEST_SECOND_WINDOW: 'aux' } });
  });
  after(() => app?.close());

  test('has no plugin grants nor the clipboard, and its calls carry its own label', async () => {
    const { session } = app;
    const main = await session.windowHandle();
    const other = (await session.windowHandles()).find((handle) => handle !== main);
    assert.ok(other, 'the second window is visible to the session');
    await session.switchToWindow(other);
    await waitForPage(session);

    const refused = await invoke(session, 'plugin:app|version');
    assert.equal(refused.ok, false);
    assert.match(refused.error, /window aux/);
    assert.doesNotMatch(refused.error, programCode);
    // Nor does the shell write the clipboard for it.
    const copy = await session.executeAsyncScript(
      `const done = arguments[0];
       globalThis.__TARNWICK_SHELL__.clipboard.writeText('aux').then(
         () => done({ ok: true }),
         (error) => done({ ok: false, error }),
       );`,
    );
    assert.equal(copy.ok, false);
    assert.match(copy.error, /window aux/);

    await session.switchToWindow(main);
    assert.deepEqual(await invoke(session, 'plugin:app|version'), { ok: true, value: '0.9.14' });
  });
});
