// A stand-in for the desktop shell's bridge object, installed before the page's scripts run, so
// that the page takes its inside-the-shell paths in Chromium. Its SQL plugin keeps only the meta
// table (in memory) and answers the notes query with no rows; `loadError` makes the database load
// fail with that text, as the native plugin reports a failed open or migration. Every command
// name is recorded in `__fakeShell.calls`. With `opener` set, the opener's addresses are recorded
// in `__fakeShell.opened` and answered ("resolve") or refused with the shell's text ("reject").

/** @param {{loadError?: string | null, opener?: 'resolve' | 'reject' | null}} options */
export function fakeShellScript({ loadError = null, opener = null } = {}) {
  return `(${installFakeShell.toString()})(${JSON.stringify({ loadError, opener })});`;
}

function installFakeShell({ loadError, opener }) {
  const meta = new Map();
  const calls = [];
  const opened = [];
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
        if (/FROM notes/.test(args.query) || /FROM outbox/.test(args.query)) return [];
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
      case 'plugin:opener|open_url':
        if (!opener) throw `unknown command: ${command}`;
        opened.push(args.url);
        if (opener === 'reject') throw 'The address could not be opened: No such file or directory';
        return null;
      default:
        throw `unknown command: ${command}`;
    }
  };
  globalThis.__fakeShell = { meta, calls, opened };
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
