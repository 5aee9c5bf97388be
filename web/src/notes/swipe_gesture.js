// The swipe that reveals a row's delete or restore action behind its card. A drag decides its
// direction once it has moved 8 px; only a clearly horizontal one moves the card, and it rests
// either closed or revealed at -82 px, whichever half it ended in.

export const SWIPE = Object.freeze({
  deadZone: 8,
  // One axis must exceed the other by this factor to decide the direction.
  ratio: 1.15,
  revealedOffset: -82,
  // At or past half the revealed offset, the row ends revealed.
  revealAt: -41,
  // Clicks after a horizontal drag belong to the drag, not to the card.
  swallowClicksMs: 450,
});

/**
 * @param {number} dx
 * @param {number} dy
 * @returns {'horizontal' | 'vertical' | null} null while undecided
 */
export function swipeDirection(dx, dy) {
  const across = Math.abs(dx);
  const along = Math.abs(dy);
  if (Math.max(across, along) < SWIPE.deadZone) return null;
  if (across > SWIPE.ratio * along) return 'horizontal';
  if (along > SWIPE.ratio * across) return 'vertical';
  return null;
}

/** The card's offset for a drag of dx from its base, held between revealed and closed. */
export function swipeOffset(base, dx) {
  return Math.min(0, Math.max(SWIPE.revealedOffset, base + dx));
}

/** Whether a horizontal drag that ended at this offset leaves the row revealed. */
export function swipeEndsRevealed(offset) {
  return offset <= SWIPE.revealAt;
}

/**
 * Tracks one pointer on a card at a time.
 * @param {HTMLElement} card
 * @param {HTMLElement} row
 * @param {{isRevealed: () => boolean, closeOthers: () => void, setRevealed: (revealed: boolean) => void,
 *   swallowClicks: () => void}} hooks
 */
export function attachSwipeGesture(card, row, hooks) {
  let tracked = null;

  card.addEventListener('pointerdown', (event) => {
    if (!event.isPrimary || (event.pointerType === 'mouse' && event.button !== 0)) return;
    const revealed = hooks.isRevealed();
    if (!revealed) hooks.closeOthers();
    const base = revealed ? SWIPE.revealedOffset : 0;
    tracked = {
      id: event.pointerId,
      x: event.clientX,
      y: event.clientY,
      revealed,
      base,
      offset: base,
      direction: null,
    };
  });

  card.addEventListener('pointermove', (event) => {
    if (!tracked || event.pointerId !== tracked.id) return;
    const dx = event.clientX - tracked.x;
    const dy = event.clientY - tracked.y;
    if (tracked.direction === null) {
      const direction = swipeDirection(dx, dy);
      if (direction === 'vertical') {
        tracked = null;
        return;
      }
      if (direction === null) return;
      tracked.direction = direction;
      hooks.closeOthers();
      row.classList.add('is-swipe-dragging');
      card.setPointerCapture?.(event.pointerId);
    }
    tracked.offset = swipeOffset(tracked.base, dx);
    row.style.setProperty('--swipe-offset', `${tracked.offset}px`);
    event.preventDefault();
  });

  const end = (event) => {
    if (!tracked || event.pointerId !== tracked.id) return;
    const { direction, offset, revealed } = tracked;
    tracked = null;
    const dragged = direction === 'horizontal';
    const revealedAtEnd = dragged && event.type === 'pointerup' ? swipeEndsRevealed(offset) : revealed;
    if (card.hasPointerCapture?.(event.pointerId)) card.releasePointerCapture(event.pointerId);
    row.classList.remove('is-swipe-dragging');
    row.style.removeProperty('--swipe-offset');
    hooks.setRevealed(revealedAtEnd);
    if (dragged) hooks.swallowClicks();
  };
  card.addEventListener('pointerup', end);
  card.addEventListener('pointercancel', end);
}
