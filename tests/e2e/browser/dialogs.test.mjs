// The confirm dialog and the start-up guard in Chromium, each module loaded into a blank page.

import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';

import { launchChromium } from './support/chromium.mjs';
import { sourceDir, startStaticServer } from './support/static_server.mjs';

const BLANK = '<!doctype html><html lang="zh-CN"><link rel="icon" href="data:,"><body><button id="before">前</button></body></html>';

let server;
let browser;
let page;
before(async () => {
  server = await startStaticServer(sourceDir, { pages: { '/': BLANK } });
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  await server?.close();
});
beforeEach(async () => {
  page = await browser.context.newPage();
  await page.goto(`${server.origin}/`);
});
afterEach(async () => {
  await page.close();
});

describe('the confirm dialog', () => {
  beforeEach(async () => {
    await page.evaluate(async () => {
      const { createConfirmDialog } = await import('/dialogs/confirm_dialog.js');
      globalThis.dialog = createConfirmDialog();
      globalThis.answers = [];
      globalThis.ask = (options) => {
        const index = globalThis.answers.length;
        globalThis.answers.push(undefined);
        globalThis.dialog.confirmAction(options).then((answer) => (globalThis.answers[index] = answer));
      };
    });
  });

  const ask = (options = { message: '删除这份录音？' }) => page.evaluate((value) => globalThis.ask(value), options);
  const answer = async (index = 0) => {
    await page.waitForFunction((at) => globalThis.answers[at] !== undefined, index);
    return page.evaluate((at) => globalThis.answers[at], index);
  };
  const dialogCount = () => page.locator('dialog').count();

  test('refuses bad questions at once without showing anything', async () => {
    const refused = [
      { title: 'x'.repeat(201), message: 'm' },
      { message: 'm'.repeat(32769) },
      { message: 'm', confirmLabel: 'l'.repeat(81) },
      { message: ' \n\t ' },
      { message: 'm', title: '  ' },
      {},
      { message: 5 },
      { message: 'm', title: null },
    ];
    const answers = await page.evaluate(
      (all) => Promise.all(all.map((options) => globalThis.dialog.confirmAction(options))),
      refused,
    );
    assert.deepEqual(answers, refused.map(() => false));
    assert.equal(await dialogCount(), 0);
  });

  test('shows a question at the limits, focused on cancel, with its ids and texts', async () => {
    await page.focus('#before');
    await ask({ title: 't'.repeat(200), message: '第一行\n第二行'.padEnd(32768, '。'), confirmLabel: 'c'.repeat(80), danger: false });
    const shown = await page.evaluate(() => {
      const element = document.querySelector('dialog.confirm-dialog');
      const title = element.querySelector('h2.confirm-dialog-title');
      const message = element.querySelector('p.confirm-dialog-message');
      const buttons = [...element.querySelectorAll('.confirm-dialog-actions > button')];
      return {
        open: element.open,
        modal: element.matches(':modal'),
        className: element.className,
        danger: element.dataset.danger,
        ariaModal: element.getAttribute('aria-modal'),
        labelledBy: element.getAttribute('aria-labelledby'),
        describedBy: element.getAttribute('aria-describedby'),
        titleId: title.id,
        messageId: message.id,
        titleLength: title.textContent.length,
        messageStart: message.textContent.slice(0, 7),
        buttons: buttons.map((button) => [button.className, button.type, button.textContent.length]),
        focused: document.activeElement.className,
        isOpen: globalThis.dialog.isOpen(),
      };
    });
    assert.match(shown.titleId, /^tarnwick-confirm-\d+-title$/);
    const number = shown.titleId.split('-')[2];
    assert.deepEqual(shown, {
      open: true,
      modal: true,
      className: 'confirm-dialog',
      danger: 'false',
      ariaModal: 'true',
      labelledBy: `tarnwick-confirm-${number}-title`,
      describedBy: `tarnwick-confirm-${number}-message`,
      titleId: `tarnwick-confirm-${number}-title`,
      messageId: `tarnwick-confirm-${number}-message`,
      titleLength: 200,
      messageStart: '第一行\n第二行',
      buttons: [
        ['confirm-dialog-cancel', 'button', 2],
        ['confirm-dialog-accept', 'button', 80],
      ],
      focused: 'confirm-dialog-cancel',
      isOpen: true,
    });
    await page.click('.confirm-dialog-accept');
    assert.equal(await answer(), true);
    assert.equal(await dialogCount(), 0);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'before');

    // The next question takes the next number, and a dangerous one says so.
    await ask();
    assert.equal(await page.locator('dialog').getAttribute('aria-labelledby'), `tarnwick-confirm-${Number(number) + 1}-title`);
    assert.equal(await page.locator('dialog').getAttribute('class'), 'confirm-dialog is-danger');
    assert.equal(await page.locator('dialog').getAttribute('data-danger'), 'true');
  });

  test('a second question while one is open answers false and leaves the first', async () => {
    await ask();
    await ask({ title: '另一个', message: '也删除？' });
    assert.equal(await answer(1), false);
    assert.equal(await dialogCount(), 1);
    assert.equal(await page.locator('dialog').getAttribute('open'), '');
    assert.equal(await page.locator('.confirm-dialog-title').textContent(), '请确认');
    await page.click('.confirm-dialog-accept');
    assert.equal(await answer(0), true);
  });

  const refusals = [
    ['Escape', () => page.keyboard.press('Escape')],
    ['Enter on the fresh dialog', () => page.keyboard.press('Enter')],
    ['the cancel button', () => page.click('.confirm-dialog-cancel')],
    ['a click on the backdrop', () => page.mouse.click(4, 4)],
    ['the window losing focus', () => page.evaluate(() => window.dispatchEvent(new Event('blur')))],
    ['the page being left', () => page.evaluate(() => window.dispatchEvent(new Event('pagehide')))],
    [
      'the page turning hidden',
      () =>
        page.evaluate(() => {
          Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
          document.dispatchEvent(new Event('visibilitychange'));
        }),
    ],
    ['cancel()', () => page.evaluate(() => globalThis.dialog.cancel())],
    ['destroy()', () => page.evaluate(() => globalThis.dialog.destroy())],
  ];
  for (const [label, leave] of refusals) {
    test(`${label} answers false and removes the dialog`, async () => {
      await ask();
      await page.locator('dialog[open]').waitFor();
      await leave();
      assert.equal(await answer(), false);
      assert.equal(await dialogCount(), 0);
      assert.equal(await page.evaluate(() => globalThis.dialog.isOpen()), false);
    });
  }

  test('a click inside the dialog box is no refusal; keys stay inside it', async () => {
    await page.evaluate(() => {
      globalThis.heardKeys = [];
      document.addEventListener('keydown', (event) => globalThis.heardKeys.push(event.key));
    });
    await ask();
    const box = await page.locator('dialog').boundingBox();
    await page.mouse.click(box.x + 8, box.y + 8);
    await page.keyboard.press('k');
    assert.equal(await page.evaluate(() => globalThis.dialog.isOpen()), true);
    assert.deepEqual(await page.evaluate(() => globalThis.heardKeys), []);
    await page.click('.confirm-dialog-accept');
    assert.equal(await answer(), true);
  });

  test('after destroy every question answers false; cancel answers whether one was showing', async () => {
    assert.equal(await page.evaluate(() => globalThis.dialog.cancel()), false);
    const answers = await page.evaluate(async () => {
      globalThis.dialog.destroy();
      return [await globalThis.dialog.confirmAction({ message: 'm' }), document.querySelectorAll('dialog').length];
    });
    assert.deepEqual(answers, [false, 0]);
  });

  test('the shared instance is one per page', async () => {
    const outcome = await page.evaluate(async () => {
      const shared = await import('/dialogs/confirm_dialog.js');
      const before = shared.isConfirmOpen();
      const first = shared.confirmAction({ message: '一' });
      const second = await shared.confirmAction({ message: '二' });
      const open = shared.isConfirmOpen();
      const cancelled = shared.cancelConfirm();
      return { before, second, open, cancelled, first: await first, after: shared.isConfirmOpen() };
    });
    assert.deepEqual(outcome, { before: false, second: false, open: true, cancelled: true, first: false, after: false });
  });
});

describe('the start-up guard', () => {
  beforeEach(async () => {
    await page.evaluate(async () => {
      // A page in miniature: a region with controls, an open modal dialog and the panel.
      document.body.insertAdjacentHTML(
        'beforeend',
        `<div class="app-shell"><button id="inside-shell">新建</button><textarea id="text"></textarea></div>
         <dialog id="modal"><input id="field" /></dialog>
         <section id="startup-error" tabindex="-1" hidden>
           <p id="startup-error-reason"></p><p id="startup-error-next"></p>
           <p>诊断编号：<code id="startup-error-code"></code></p>
         </section>`,
      );
      document.getElementById('modal').showModal();
      const { createStartupGuard } = await import('/startup_guard/startup_guard.js');
      globalThis.guard = createStartupGuard({ document, native: false });
      globalThis.clicks = 0;
      document.getElementById('inside-shell').addEventListener('click', () => (globalThis.clicks += 1));
    });
  });

  test('lets everything through until start-up fails', async () => {
    await page.evaluate(() => document.getElementById('inside-shell').click());
    assert.equal(await page.evaluate(() => [globalThis.clicks, globalThis.guard.failed]).then(String), '1,false');
  });

  test('on failure blocks the page, closes dialogs, shows the panel and keeps the first code', async () => {
    const state = await page.evaluate(() => {
      const first = globalThis.guard.fail(new Error('SQLITE_BUSY: database is locked'));
      const second = globalThis.guard.fail(new Error('while executing migration 2'));
      const shell = document.querySelector('.app-shell');
      const panel = document.getElementById('startup-error');
      const click = new MouseEvent('click', { bubbles: true, cancelable: true });
      document.getElementById('inside-shell').dispatchEvent(click);
      return {
        first,
        second,
        failed: globalThis.guard.failed,
        code: document.getElementById('startup-error-code').textContent,
        next: document.getElementById('startup-error-next').textContent,
        shellInert: shell.inert,
        shellHidden: shell.getAttribute('aria-hidden'),
        controlsDisabled: [...document.querySelectorAll('#inside-shell, #text, #field')].map((control) => control.disabled),
        modalOpen: document.getElementById('modal').open,
        modalInert: document.getElementById('modal').inert,
        panelShown: !panel.hidden,
        panelFocused: document.activeElement === panel,
        clickBlocked: click.defaultPrevented,
        clicks: globalThis.clicks,
      };
    });
    assert.deepEqual(state, {
      first: { code: 'TW-STARTUP-BUSY', reason: '本机笔记存储暂时被占用，请先退出其他Tarnwick窗口。' },
      second: { code: 'TW-STARTUP-BUSY', reason: '本机笔记存储暂时被占用，请先退出其他Tarnwick窗口。' },
      failed: true,
      code: 'TW-STARTUP-BUSY',
      next: '请关闭Tarnwick页面后重新打开；如果仍无法启动，请检查浏览器存储权限或使用修正版客户端。不要清除网站数据或重新生成保险库密钥。',
      shellInert: true,
      shellHidden: 'true',
      controlsDisabled: [true, true, true],
      modalOpen: false,
      modalInert: true,
      panelShown: true,
      panelFocused: true,
      clickBlocked: true,
      clicks: 0,
    });
  });

  test('closes an open confirm question, which answers false', async () => {
    const answer = await page.evaluate(async () => {
      const { createConfirmDialog } = await import('/dialogs/confirm_dialog.js');
      const pending = createConfirmDialog().confirmAction({ message: '删除？' });
      globalThis.guard.fail(new Error('x'));
      return pending;
    });
    assert.equal(answer, false);
  });
});
