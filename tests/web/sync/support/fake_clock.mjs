// A clock whose time moves only when a test says so. Timers fire in due order during advance().

export function createFakeClock(start = 1_750_000_000_000) {
  let now = start;
  let nextId = 1;
  /** @type {Map<number, {at: number, callback: () => void}>} */
  const timers = new Map();
  return {
    now: () => now,
    setTimeout(callback, ms) {
      const id = nextId++;
      timers.set(id, { at: now + Math.max(0, ms), callback });
      return id;
    },
    clearTimeout(id) {
      timers.delete(id);
    },
    /** Delays of the armed timers, from now. */
    pending() {
      return [...timers.values()].map((timer) => timer.at - now).sort((a, b) => a - b);
    },
    /** Moves time forward, firing every timer that falls due on the way. */
    advance(ms) {
      const end = now + ms;
      for (;;) {
        let due = null;
        for (const [id, timer] of timers)
          if (timer.at <= end && (due === null || timer.at < due[1].at)) due = [id, timer];
        if (due === null) break;
        timers.delete(due[0]);
        now = due[1].at;
        due[1].callback();
      }
      now = end;
    },
    /** Sets the wall clock, as a user changing the system time would. */
    set(time) {
      now = time;
    },
  };
}
