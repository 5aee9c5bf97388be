// A small W3C WebDriver client for WebKitWebDriver: plain JSON over HTTP on loopback.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { setTimeout as delay } from 'node:timers/promises';

const DRIVER = process.env.TARNWICK_WEBDRIVER ?? 'WebKitWebDriver';

/** Finds a free loopback port by binding port 0 and letting it go. */
export async function freePort() {
  const server = createServer();
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

export class WebDriverError extends Error {
  constructor(status, value) {
    super(`${value?.error ?? status}: ${value?.message ?? ''}`);
    this.status = status;
    this.error = value?.error;
  }
}

async function request(base, method, path, body, signal) {
  const response = await fetch(base + path, {
    method,
    signal,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  const parsed = text ? JSON.parse(text) : {};
  if (!response.ok) throw new WebDriverError(response.status, parsed.value);
  return parsed.value;
}

/**
 * Starts WebKitWebDriver on an ephemeral loopback port. The browser it launches inherits `env`.
 * @returns {Promise<{url: string, process: import("node:child_process").ChildProcess, stop: () => Promise<void>}>}
 */
export async function startDriver({ env = {}, timeoutMs = 20_000 } = {}) {
  const port = await freePort();
  // Its own process group, so stop() can take the browser with it: a browser left behind holds
  // the driver's stderr pipe open and this test file would never end.
  const child = spawn(DRIVER, [`--port=${port}`], {
    detached: true,
    env: { ...process.env, ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const url = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited: ${stderr}`);
    try {
      const status = await request(url, 'GET', '/status');
      if (status?.ready !== false) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`WebKitWebDriver did not start: ${stderr}`);
    }
    await delay(50);
  }
  return {
    url,
    process: child,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await Promise.race([exited, delay(5_000)]);
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        // the whole group is gone already
      }
      await exited;
      child.stderr.destroy();
    },
  };
}

export class Session {
  constructor(driverUrl, id, capabilities) {
    this.base = `${driverUrl}/session/${id}`;
    this.id = id;
    this.capabilities = capabilities;
  }

  /** Creates a session; `browserOptions` goes under "webkitgtk:browserOptions". */
  static async create(driverUrl, browserOptions, extra = {}) {
    const value = await request(driverUrl, 'POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': browserOptions, ...extra } },
    });
    return new Session(driverUrl, value.sessionId, value.capabilities);
  }

  command(method, path, body) {
    return request(this.base, method, path, body);
  }

  /** Runs `script` (a function body) in the page; `arguments` holds `args`. */
  executeScript(script, args = []) {
    return this.command('POST', '/execute/sync', { script, args });
  }

  /** Like executeScript; the body ends by calling its last argument with the result. */
  executeAsyncScript(script, args = []) {
    return this.command('POST', '/execute/async', { script, args });
  }

  navigate(url) {
    return this.command('POST', '/url', { url });
  }

  currentUrl() {
    return this.command('GET', '/url');
  }

  title() {
    return this.command('GET', '/title');
  }

  windowRect() {
    return this.command('GET', '/window/rect');
  }

  setWindowRect(rect) {
    return this.command('POST', '/window/rect', rect);
  }

  windowHandle() {
    return this.command('GET', '/window');
  }

  windowHandles() {
    return this.command('GET', '/window/handles');
  }

  newWindow() {
    return this.command('POST', '/window/new', { type: 'window' });
  }

  switchToWindow(handle) {
    return this.command('POST', '/window', { handle });
  }

  setTimeouts(timeouts) {
    return this.command('POST', '/timeouts', timeouts);
  }

  /** Ends the session; a browser that no longer answers is left to the driver's stop. */
  delete() {
    return request(this.base, 'DELETE', '', undefined, AbortSignal.timeout(30_000));
  }
}

/** Polls `probe` until it answers a truthy value; answers that value. */
export async function waitFor(
  probe,
  { timeoutMs = 15_000, intervalMs = 100, what = 'condition' } = {},
) {
  const deadline = Date.now() + timeoutMs;
  let lastError;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (error) {
      lastError = error;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}${lastError ? `: ${lastError.message}` : ''}`);
    }
    await delay(intervalMs);
  }
}
