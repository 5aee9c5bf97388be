// The Markdown folder features as a new user meets them in the desktop app, where they stay
// dormant: no folder card in the settings, no reveal or folder entry in a note's menu, and a
// command channel that carries no Markdown folder, open-with or default-application command
// while notes are written, saved and synced.
import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchApp } from './support/app.mjs';
import { openNewNote, pointerClick, typeKeys } from './support/page_input.mjs';
import { waitFor } from './support/webdriver.mjs';

const menuEntries = (session) =>
  session.executeScript(`
    const menu = document.querySelector('.note-context-menu');
    if (!menu || menu.hidden) return null;
    return {
      actions: Array.from(menu.querySelectorAll('.note-context-menu__item'), (item) => item.dataset.action),
      hints: menu.querySelectorAll('.note-context-menu__hint').length,
    };`);

describe('the dormant Markdown folder in the desktop app', { timeout: 240_000 }, () => {
  let app;
  let dir;
  before(async () => {
    dir = await mkdtemp(join(tmpdir(), 'tarnwick-markdown-'));
    app = await launchApp({ env: { TARNWICK_TEST_COMMAND_TRACE: join(dir, 'commands.txt') } });
  });
  after(async () => {
    await app?.close();
    await rm(dir, { recursive: true, force: true });
  });

  test('a written note offers no folder entry, the settings show no folder card, nothing is sent', async () => {
    const { session } = app;
    const cardHidden = () => session.executeScript("return document.getElementById('markdown-vault-card').hidden");
    assert.equal(await cardHidden(), true, 'the folder card on the first start’s settings');
    await openNewNote(session);
    await typeKeys(session, '会议记录\n第一行');
    await waitFor(
      () => session.executeScript("return document.getElementById('notes-list').textContent.includes('会议记录')"),
      { what: 'the note in the list' },
    );

    await pointerClick(session, '#note-more');
    const menu = await waitFor(() => menuEntries(session), { what: 'the note menu' });
    assert.deepEqual(menu, { actions: ['open', 'pin', 'copy', 'export', 'trash'], hints: 0 });
    await typeKeys(session, '\uE00C');
    await waitFor(async () => (await menuEntries(session)) === null, { what: 'the menu to close' });

    // Saves and the folder refresh tick run meanwhile; the mirror stays silent.
    await pointerClick(session, '#settings-button');
    await waitFor(() => session.executeScript("return !document.getElementById('settings-overlay').hidden"), {
      what: 'the settings',
    });
    assert.equal(await cardHidden(), true, 'the folder card in the settings');
    const trace = join(dir, 'commands.txt');
    const commands = await waitFor(
      async () => {
        const lines = (await readFile(trace, 'utf8').catch(() => '')).split('\n').filter(Boolean);
        // The note reached the store: the page's commands are in the trace.
        return lines.includes('plugin:sql|execute') && lines;
      },
      { what: 'the note to be saved' },
    );
    assert.deepEqual(
      commands.filter((name) => name.startsWith('native_markdown_')),
      [],
    );
  });
});
