import assert from 'node:assert/strict';
import { beforeEach, test } from 'node:test';

import { createKeyboard } from '../../../web/src/navigation/keyboard.js';

function element() {
  const attributes = {};
  return {
    textContent: '',
    title: '',
    focused: 0,
    setAttribute: (name, value) => (attributes[name] = value),
    attributes,
    focus() {
      this.focused += 1;
    },
  };
}

let world;
beforeEach(() => {
  let handler = null;
  const calls = [];
  const record =
    (name) =>
    (...args) =>
      calls.push([name, ...args]);
  world = {
    calls,
    state: { updateLocked: false },
    dialogOpen: false,
    settingsOpen: false,
    elements: { searchShortcut: element(), newNote: element(), search: element() },
    press(key, modifiers = {}) {
      const event = {
        key,
        ctrlKey: false,
        metaKey: false,
        isComposing: false,
        ...modifiers,
        prevented: false,
        stopped: false,
        preventDefault() {
          this.prevented = true;
        },
        stopPropagation() {
          this.stopped = true;
        },
      };
      handler(event);
      return event;
    },
  };
  createKeyboard({
    document: {
      addEventListener: (type, listener, options) =>
        type === 'keydown' && options.capture && (handler = listener),
    },
    state: world.state,
    applePlatform: false,
    elements: world.elements,
    isDialogOpen: () => world.dialogOpen,
    isSettingsOpen: () => world.settingsOpen,
    closeSettings: record('closeSettings'),
    handleSettingsKey: (event) => calls.push(['settingsKey', event.key]),
    createNote: record('createNote'),
    leaveEditorPane: record('leaveEditorPane'),
  });
});

test('labels name Ctrl outside Apple platforms', () => {
  assert.equal(world.elements.searchShortcut.textContent, 'Ctrl K');
  assert.equal(world.elements.newNote.title, '新建笔记（Ctrl N）');
  assert.equal(world.elements.newNote.attributes['aria-keyshortcuts'], 'Control+N');
  assert.equal(world.elements.search.attributes['aria-keyshortcuts'], 'Control+K');
});

test('who takes a key, in order: update lock, composition, dialogs, settings, the page', () => {
  const cases = [
    ['Ctrl+N makes a note', {}, ['n', { ctrlKey: true }], true, [['createNote']]],
    ['so does Meta+N, in any case', {}, ['N', { metaKey: true, shiftKey: true }], true, [['createNote']]],
    [
      'Ctrl+K leaves the editor pane keeping the focus for the search',
      {},
      ['k', { ctrlKey: true }],
      true,
      [['leaveEditorPane', { restoreFocus: false }]],
    ],
    ["a plain key is the page's own", {}, ['n', {}], false, []],
    ['nothing during a composition', {}, ['n', { ctrlKey: true, isComposing: true }], false, []],
    ['the update lock swallows every key', { locked: true }, ['a', {}], true, []],
    [
      "an open dialog only loses the shortcut's default",
      { dialog: true },
      ['n', { ctrlKey: true }],
      true,
      [],
    ],
    ['an open dialog keeps its other keys', { dialog: true }, ['Escape', {}], false, []],
    ['Escape closes the settings', { settings: true }, ['Escape', {}], true, [['closeSettings']]],
    ['Ctrl+N inside the settings makes nothing', { settings: true }, ['n', { ctrlKey: true }], true, []],
    [
      "other keys go to the settings' focus trap",
      { settings: true },
      ['Tab', {}],
      false,
      [['settingsKey', 'Tab']],
    ],
  ];
  for (const [
    label,
    { locked = false, dialog = false, settings = false },
    [key, modifiers],
    prevented,
    calls,
  ] of cases) {
    world.calls.length = 0;
    world.state.updateLocked = locked;
    world.dialogOpen = dialog;
    world.settingsOpen = settings;
    const event = world.press(key, modifiers);
    assert.equal(event.prevented, prevented, label);
    assert.deepEqual(world.calls, calls, label);
  }
});

test('Ctrl+K focuses the search field', () => {
  world.press('K', { ctrlKey: true });
  assert.equal(world.elements.search.focused, 1);
});
