import assert from 'node:assert/strict';
import { test } from 'node:test';

import { formatRelativeTime, isoTime } from '../../../web/src/notes/relative_time.js';

const SECOND = 1000;
const MINUTE = 60 * SECOND;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

test('formatRelativeTime', () => {
  const now = new Date(2024, 5, 15, 12, 0, 0).getTime();
  const cases = [
    ['now', 0, '刚刚'],
    ['59 s ago', -59 * SECOND, '刚刚'],
    ['59 s ahead', 59 * SECOND, '刚刚'],
    ['one minute ago', -MINUTE, '1分钟前'],
    ['90 s ahead rounds to two minutes', 90 * SECOND, '2分钟后'],
    ['59.6 minutes ago rounds within the hour', -59.6 * MINUTE, '60分钟前'],
    ['an hour ago', -HOUR, '1小时前'],
    ['23.4 hours ago', -23.4 * HOUR, '23小时前'],
    ['a day ago', -DAY, '昨天'],
    ['two days ago', -2 * DAY, '前天'],
    ['6.9 days ago', -6.9 * DAY, '7天前'],
    ['seven days ago becomes a date', -7 * DAY, '6月8日'],
    ['months ago', new Date(2024, 0, 5, 9).getTime() - now, '1月5日'],
  ];
  for (const [label, offset, text] of cases) assert.equal(formatRelativeTime(now + offset, now), text, label);
});

test('a time a Date cannot hold shows as no time, never throws', () => {
  const now = new Date(2024, 5, 15, 12, 0, 0).getTime();
  for (const time of [9e15, -9e15, 8.64e15 + 1, Infinity, NaN, '2024-06-15', undefined, null]) {
    assert.equal(formatRelativeTime(time, now), '', String(time));
    assert.equal(isoTime(time), '', String(time));
  }
  assert.equal(formatRelativeTime(now, 9e15), '');
  assert.equal(isoTime(8.64e15), '+275760-09-13T00:00:00.000Z');
  assert.equal(isoTime(0), '1970-01-01T00:00:00.000Z');
  assert.notEqual(formatRelativeTime(8.64e15, now), '');
});
