// The test's end of the scripted file dialogs of test builds: a Unix socket that the program
// connects to once per dialog, sending {kind, title, proposedName} as one JSON line and waiting
// for {"answer":"path","path":…}, {"answer":"cancel"} or {"answer":"unavailable"}. Answers come
// from a queue; with none queued a dialog is held open until the test releases it.

import { mkdtemp, rm } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

export const choose = (path) => ({ answer: 'path', path });
export const cancel = () => ({ answer: 'cancel' });

export async function startDialogScript() {
  const folder = await mkdtemp(join(tmpdir(), 'tarnwick-dialogs-'));
  const socketPath = join(folder, 'dialogs.sock');
  /** Every request, in the order received. */
  const log = [];
  const queued = [];
  const held = [];
  const waiters = [];

  const notify = () => {
    for (const waiter of waiters.splice(0)) waiter();
  };
  const server = createServer((socket) => {
    createInterface({ input: socket }).once('line', (line) => {
      const request = JSON.parse(line);
      log.push(request);
      const reply = (answer) => socket.end(`${JSON.stringify(answer)}\n`);
      if (queued.length > 0) reply(queued.shift());
      else held.push({ request, reply });
      notify();
    });
  });
  await new Promise((resolve) => server.listen(socketPath, resolve));

  return {
    socketPath,
    log,
    /** @param {object} answer */
    queue(answer) {
      queued.push(answer);
    },
    /** Resolves with the oldest held dialog's request once one is held. */
    async held() {
      while (held.length === 0) await new Promise((resolve) => waiters.push(resolve));
      return held[0].request;
    },
    /** Answers the oldest held dialog. */
    async release(answer) {
      await this.held();
      held.shift().reply(answer);
    },
    async close() {
      for (const { reply } of held.splice(0)) reply(cancel());
      await new Promise((resolve) => server.close(resolve));
      await rm(folder, { recursive: true, force: true });
    },
  };
}
