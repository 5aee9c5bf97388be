// The relative time of a note's last change, as the list and the editor header show it.

export const JUST_NOW = '刚刚';

const SECOND = 1000;
const MINUTE = 60 * SECOND;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

const relative = new Intl.RelativeTimeFormat('zh-CN', { numeric: 'auto' });
const shortDate = new Intl.DateTimeFormat('zh-CN', { month: 'short', day: 'numeric' });

// The largest distance from the epoch, in ms, that a Date can hold.
const MAX_DATE_MS = 8.64e15;

/**
 * Whether `time` is a time a Date can hold. A stored note may carry any number (a server sends
 * its times as given), and formatting one outside that range throws.
 * @param {unknown} time
 * @returns {time is number}
 */
export const isDisplayableTime = (time) => typeof time === 'number' && Math.abs(time) <= MAX_DATE_MS;

/**
 * The relative time, or "" for a time that cannot be shown.
 * @param {unknown} time ms
 * @param {number} now ms
 */
export function formatRelativeTime(time, now) {
  if (!isDisplayableTime(time) || !isDisplayableTime(now)) return '';
  const difference = time - now;
  const size = Math.abs(difference);
  if (size < MINUTE) return JUST_NOW;
  if (size < HOUR) return relative.format(Math.round(difference / MINUTE), 'minute');
  if (size < DAY) return relative.format(Math.round(difference / HOUR), 'hour');
  if (size < 7 * DAY) return relative.format(Math.round(difference / DAY), 'day');
  return shortDate.format(time);
}

/**
 * The machine-readable form of a time (a `<time>` element's dateTime), or "" when it cannot be shown.
 * @param {unknown} time ms
 */
export function isoTime(time) {
  return isDisplayableTime(time) ? new Date(time).toISOString() : '';
}
