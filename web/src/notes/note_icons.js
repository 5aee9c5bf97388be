// The line drawings of the note actions that change between delete and restore: built as SVG
// nodes, hidden from assistive technology, in the page's 24 x 24 icon box.

const SVG = 'http://www.w3.org/2000/svg';

const PATHS = Object.freeze({
  trash: 'M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6',
  restore: 'M4 12a8 8 0 1 0 2.3-5.7M4 4v4h4',
});

/**
 * @param {Document} document
 * @param {'trash' | 'restore'} name
 * @returns {SVGSVGElement}
 */
export function noteIcon(document, name) {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('class', 'icon');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  svg.dataset.icon = name;
  const path = document.createElementNS(SVG, 'path');
  path.setAttribute('d', PATHS[name]);
  svg.append(path);
  return svg;
}

/**
 * Puts the named icon into the element in place of the one it holds, unless it holds it already.
 * @param {Element} element
 * @param {'trash' | 'restore'} name
 */
export function showNoteIcon(element, name) {
  const current = element.querySelector('svg');
  if (current?.dataset.icon === name) return;
  const icon = noteIcon(element.ownerDocument, name);
  if (current) current.replaceWith(icon);
  else element.prepend(icon);
}
