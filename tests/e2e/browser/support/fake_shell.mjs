// A stand-in for the desktop shell's bridge object, installed before the page's scripts run, so
// that the page takes its inside-the-shell paths in Chromium. Its SQL plugin keeps only the meta
// table (in memory) and answers the notes query with no rows; `loadError` makes the database load
// fail with that text, as the native plugin reports a failed open or migration. The relay
// dialog's queue, drop and recording polls are answered as an idle shell of this edition. Every command
// name is recorded in `__fakeShell.calls`. With `opener` set, the opener's addresses are recorded
// in `__fakeShell.opened` and answered ("resolve") or refused with the shell's text ("reject").
// With `markdown` set, the shell answers the folder commands as an edition with a folder does:
// no folder until "choose", an empty folder after it; each folder action is kept in
// `__fakeShell.folderActions`.

/** @param {{loadError?: string | null, opener?: 'resolve' | 'reject' | null, markdown?: boolean}} options */
export function fakeShellScript({ loadError = null, opener = null, markdown = false } = {}) {
  return `(${installFakeShell.toString()})(${JSON.stringify({ loadError, opener, markdown })});`;
}

function installFakeShell({ loadError, opener, markdown }) {
  const meta = new Map();
  const calls = [];
  const opened = [];
  const folderActions = [];
  const folder = { supported: true, enabled: false, directory: null, rootId: null };
  const configure = (action) => {
    folderActions.push(action);
    if (action === 'choose') Object.assign(folder, { enabled: true, directory: '/Users/me/笔记', rootId: 'root-1' });
    if (action === 'disable') folder.enabled = false;
    if (action === 'enable-current') folder.enabled = folder.directory !== null;
    return { ...folder };
  };
  const markdownAnswer = (command, request) => {
    switch (command) {
      case 'native_markdown_config':
        return configure(request.action);
      case 'native_markdown_scan':
        return { rootId: folder.rootId, complete: true, files: [] };
      case 'native_markdown_default_handler':
        return { supported: true, isDefault: false };
      case 'native_markdown_open_peek':
        return [];
      default:
        throw `unknown command: ${command}`;
    }
  };
  const listeners = new Map();
  let nextEventId = 1;
  const answer = (command, args) => {
    switch (command) {
      case 'plugin:sql|load':
        if (loadError) throw loadError;
        return args.db;
      case 'plugin:sql|select':
        if (/FROM meta WHERE key = \$1/.test(args.query)) {
          const value = meta.get(args.values[0]);
          return value === undefined ? [] : [{ valueJson: value }];
        }
        if (/^SELECT count\(\*\) AS count FROM (notes|outbox)/.test(args.query)) return [{ count: 0 }];
        if (/FROM (notes|outbox|transfer_records|transfer_chunks)/.test(args.query)) return [];
        throw `unexpected select: ${args.query}`;
      case 'plugin:sql|execute':
        if (/^INSERT INTO meta/.test(args.query)) {
          meta.set(args.values[0], args.values[1]);
          return { rowsAffected: 1, lastInsertId: 0 };
        }
        throw `unexpected execute: ${args.query}`;
      case 'plugin:event|listen':
        return nextEventId++;
      case 'plugin:event|unlisten':
        return null;
      case 'plugin:app|version':
        return '0.9.14';
      // The relay dialog's polls and scope changes, answered as an idle queue of this edition.
      case 'native_upload_set_scope':
      case 'native_download_set_scope':
        return args.request;
      case 'native_upload_list':
      case 'native_download_list':
      case 'native_file_shared_list':
      case 'native_recording_sources_list':
      case 'native_drop_peek':
        return [];
      case 'native_recording_status':
      case 'native_recording_list':
        throw 'native_recording_unsupported';
      case 'plugin:opener|open_url':
        if (!opener) throw `unknown command: ${command}`;
        opened.push(args.url);
        if (opener === 'reject') throw 'The address could not be opened: No such file or directory';
        return null;
      default:
        if (markdown && command.startsWith('native_markdown_')) return markdownAnswer(command, args.request ?? {});
        throw `unknown command: ${command}`;
    }
  };
  globalThis.__fakeShell = { meta, calls, opened, folderActions };
  globalThis.__TARNWICK_SHELL__ = {
    invoke(command, args = {}) {
      calls.push(command);
      return new Promise((resolve, reject) => {
        try {
          resolve(answer(command, args));
        } catch (error) {
          reject(error);
        }
      });
    },
    events: {
      add(event, id, handler) {
        if (!listeners.has(event)) listeners.set(event, new Map());
        listeners.get(event).set(id, handler);
      },
      remove(event, id) {
        listeners.get(event)?.delete(id);
      },
    },
  };
}
