// The X server's view of the app's windows, for checks that WebDriver cannot make.
import { execFile } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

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
