// The relative time of a note's last change, as the list and the editor header show it.

export const JUST_NOW = '刚刚';

const SECOND = 1000;
const MINUTE = 60 * SECOND;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

const relative = new Intl.RelativeTimeFormat('zh-CN', { numeric: 'auto' });
const shortDate = new Intl.DateTimeFormat('zh-CN', { month: 'short', day: 'numeric' });

/**
 * @param {number} time ms
 * @param {number} now ms
 */
export function formatRelativeTime(time, now) {
  const difference = time - now;
  const size = Math.abs(difference);
  if (size < MINUTE) return JUST_NOW;
  if (size < HOUR) return relative.format(Math.round(difference / MINUTE), 'minute');
  if (size < DAY) return relative.format(Math.round(difference / HOUR), 'hour');
  if (size < 7 * DAY) return relative.format(Math.round(difference / DAY), 'day');
  return shortDate.format(time);
}
