// What both keystroke benchmarks put in the page: the note's text, and the clock around the
// page's own input handlers (a capturing listener on the window starts it, a bubbling one stops
// it; the times gather in `__keystrokeTimes`).

/** A note of about `bytes` UTF-8 bytes, mixed CJK and Latin lines. */
export function noteBody(bytes) {
  const line = '今天的会议记录 and some notes about the project plan, 第二行的内容\n';
  return line.repeat(Math.ceil(bytes / Buffer.byteLength(line)));
}

/** Runs in the page (pass it to the page's evaluate, or call its source there). */
export function installKeystrokeProbe() {
  const times = (globalThis.__keystrokeTimes = []);
  let started = null;
  window.addEventListener('input', () => (started = performance.now()), { capture: true });
  window.addEventListener('input', () => {
    if (started !== null) times.push(performance.now() - started);
    started = null;
  });
}
