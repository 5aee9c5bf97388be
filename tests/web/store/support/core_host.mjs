// The real native core behind a pipe (tests/native/core_host): the SQL plugin with the client
// migrations, the command table and every other plugin, as start-up assembles them, without a
// window. Calls go as the page's bridge sends them: JSON.stringify({cmd, args}) with an id in
// front, one line each; an answer resolves with its value or rejects with the error string itself.

import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const DEFAULT_HOST = fileURLToPath(
  new URL('../../../../build/test/tests/native/core_host/tarnwick_core_host', import.meta.url),
);
const EXIT_WAIT_MS = 10_000;

export const CORE_HOST = process.env.TARNWICK_CORE_HOST || DEFAULT_HOST;

/**
 * Why the suites over the core cannot run here, or null when they can. Only the default path may
 * be missing: a host named in TARNWICK_CORE_HOST must exist, so a test run that names it never
 * skips.
 */
export function coreHostUnavailable() {
  if (existsSync(CORE_HOST)) return null;
  if (process.env.TARNWICK_CORE_HOST) {
    throw new Error(`TARNWICK_CORE_HOST names ${CORE_HOST}, which does not exist`);
  }
  return (
    `the native core host is not built (${CORE_HOST}); build the target tarnwick_core_host ` +
    'and set TARNWICK_CORE_HOST to its path'
  );
}

/**
 * Starts the core on a fresh data folder, or on `dataHome` to open one again; `env` adds to its
 * environment (TARNWICK_TEST_DIALOGS, for one).
 * @param {{dataHome?: string, env?: Record<string, string>, wrapper?: string[]}} [options]
 * @returns {Promise<{invoke: (command: string, args?: object) => Promise<any>,
 *   calls: {command: string, args: any, answer?: {ok: boolean, value?: any, error?: any}}[],
 *   dataHome: string, close: (options?: {keepData?: boolean}) => Promise<void>,
 *   kill: () => Promise<void>, pid: number, exited: Promise<number | string>}>}
 */
export async function startCoreHost({ dataHome, env = {}, wrapper = [] } = {}) {
  const home = dataHome ?? (await mkdtemp(join(tmpdir(), 'tarnwick-core-')));
  // A wrapper command (a tracer, say) runs the host as its last argument.
  const [program, ...args] = [...wrapper, CORE_HOST];
  const child = spawn(program, args, {
    env: { ...process.env, ...env, XDG_DATA_HOME: home },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const pending = new Map();
  let nextId = 1;
  let ended = null;
  let exit = null;

  const failAll = (reason) => {
    ended ??= reason;
    for (const { reject } of pending.values()) reject(reason);
    pending.clear();
  };
  // A host that cannot be started reports an error and may never exit.
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      exit = signal ?? code;
      failAll(`the core host exited (${exit})`);
      resolve();
    });
    child.on('error', (error) => {
      exit ??= error.message;
      failAll(`the core host failed: ${error.message}`);
      resolve();
    });
  });
  child.stdin.on('error', (error) => failAll(`the core host failed: ${error.message}`));

  createInterface({ input: child.stdout }).on('line', (line) => {
    const answer = JSON.parse(line);
    const call = pending.get(answer.id);
    if (!call) {
      failAll(`the core host answered no call of ours: ${line}`);
      return;
    }
    pending.delete(answer.id);
    if (answer.ok) call.resolve(answer.value);
    else call.reject(answer.error);
  });

  /** Every call made, in order, with its answer once it came. */
  const calls = [];

  function invoke(command, args = {}) {
    const id = nextId++;
    let message;
    try {
      message = JSON.stringify({ id, cmd: command, args });
    } catch (error) {
      return Promise.reject(String(error));
    }
    const call = { command, args: structuredClone(args) };
    calls.push(call);
    if (ended !== null) return Promise.reject(ended);
    return new Promise((resolve, reject) => {
      pending.set(id, {
        resolve: (value) => {
          call.answer = { ok: true, value };
          resolve(value);
        },
        reject: (error) => {
          call.answer = { ok: false, error };
          reject(error);
        },
      });
      child.stdin.write(`${message}\n`);
    });
  }

  return {
    invoke,
    calls,
    dataHome: home,
    pid: child.pid,
    /** Resolves with the exit code or signal once the host ended, by itself or not. */
    exited: exited.then(() => exit),
    async close({ keepData = false } = {}) {
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), EXIT_WAIT_MS);
      await exited;
      clearTimeout(timer);
      if (!keepData) await rm(home, { recursive: true, force: true });
      // A host that dies on its way out has a fault of its own.
      if (exit !== 0) throw new Error(`the core host ended with ${exit}`);
    },
    /** Ends the host with SIGKILL, as a crash would; the data folder stays. */
    async kill() {
      child.kill('SIGKILL');
      await exited;
    },
  };
}
