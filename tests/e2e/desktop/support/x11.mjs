// The X server's view of the app's windows, for checks that WebDriver cannot make.
import { execFile, spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { waitFor } from './webdriver.mjs';
import { armWindowClose } from './window_closer.mjs';

const run = promisify(execFile);
const here = dirname(fileURLToPath(import.meta.url));

/** Ids of the mapped windows of process `pid` whose title is exactly `title`. */
export async function visibleWindows(pid, title) {
  try {
    const { stdout } = await run('xdotool', [
      'search',
      '--all',
      '--onlyvisible',
      '--pid',
      String(pid),
      '--name',
      `^${title}$`,
    ]);
    return stdout.split('\n').filter(Boolean);
  } catch (error) {
    if (error.code === 1) return []; // xdotool found none
    throw error;
  }
}

/** Asks a window to close as a window manager would (WM_DELETE_WINDOW). */
export async function closeWindow(id) {
  const closer = await armWindowClose(id);
  await closer.close();
}

/** Whether every command of `commands` ([program, ...args] each) runs. */
export async function haveTools(commands) {
  for (const [tool, ...args] of commands) {
    try {
      await run(tool, args);
    } catch {
      return false;
    }
  }
  return true;
}

/** Builds the drag source helper (drag_source.c) into `dir`; answers its path. */
export async function buildDragSource(dir) {
  const output = join(dir, 'drag_source');
  const { stdout } = await run('pkg-config', ['--cflags', '--libs', 'gtk+-3.0']);
  await run('cc', [join(here, 'drag_source.c'), '-o', output, ...stdout.trim().split(/\s+/)]);
  return output;
}

/** Moves the pointer with button 1 held along `points` ([x, y] pairs), then lets go. */
export async function dragAlong(points, { stepMs = 40 } = {}) {
  const [first, ...rest] = points;
  await run('xdotool', ['mousemove', String(first[0]), String(first[1])]);
  await run('xdotool', ['mousedown', '1']);
  for (const [x, y] of rest) {
    await run('xdotool', ['mousemove', String(x), String(y)]);
    await new Promise((resolve) => setTimeout(resolve, stepMs));
  }
  await run('xdotool', ['mouseup', '1']);
}

/**
 * Starts the drag source (built by buildDragSource) just below the window and drags `uris` from
 * it onto the middle of the window with real pointer events. Answers the source, whose output
 * holds "sent" once the window has asked for the addresses; `stop` ends it.
 */
export async function dragOntoWindow(session, program, uris) {
  const rect = await session.windowRect();
  const sourceY = rect.y + rect.height + 20;
  const source = spawn(program, ['0', String(sourceY), ...uris], { stdio: ['ignore', 'pipe', 'ignore'] });
  let output = '';
  source.stdout.on('data', (chunk) => (output += chunk));
  const dragged = { output: () => output, stop: () => source.kill() };
  try {
    await waitFor(() => output.includes('ready'), { what: 'the drag source' });
    // The source's window must be mapped before the pointer presses its button.
    await waitFor(async () => (await visibleWindows(source.pid, 'drag source')).length > 0, {
      what: 'the drag source window',
    });
    const from = [100, sourceY + 40];
    const to = [rect.x + rect.width / 2, rect.y + rect.height / 2];
    const path = [from];
    for (let step = 1; step <= 20; step++) {
      path.push(from.map((start, axis) => Math.round(start + ((to[axis] - start) * step) / 20)));
    }
    for (let step = 1; step <= 4; step++) path.push([to[0] + step * 4, to[1]]);
    await dragAlong(path);
  } catch (error) {
    dragged.stop();
    throw error;
  }
  return dragged;
}
