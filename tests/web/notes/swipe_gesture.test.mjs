import assert from 'node:assert/strict';
import { test } from 'node:test';

import { swipeDirection, swipeEndsRevealed, swipeOffset } from '../../../web/src/notes/swipe_gesture.js';

test('a drag decides its direction after 8 px, by a clear margin only', () => {
  const cases = [
    [7, 0, null],
    [-7.9, 5, null],
    [8, 0, 'horizontal'],
    [-30, 10, 'horizontal'],
    [0, 8, 'vertical'],
    [10, 11.4, null],
    [10, 11.6, 'vertical'],
    [11.6, 10, 'horizontal'],
  ];
  for (const [dx, dy, direction] of cases) assert.equal(swipeDirection(dx, dy), direction, `${dx},${dy}`);
});

test('the offset stays between -82 and 0, and a row ends revealed from half way', () => {
  assert.deepEqual(
    [
      swipeOffset(0, -30),
      swipeOffset(0, -120),
      swipeOffset(0, 40),
      swipeOffset(-82, 50),
      swipeOffset(-82, -5),
    ],
    [-30, -82, 0, -32, -82],
  );
  assert.deepEqual([-30, -40, -41, -50, -82].map(swipeEndsRevealed), [false, false, true, true, true]);
});
