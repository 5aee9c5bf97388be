// The line drawings of the note actions (the list's delete and restore, the note menu): built as SVG
// nodes, hidden from assistive technology, in the page's 24 x 24 icon box.

const SVG = 'http://www.w3.org/2000/svg';

const PATHS = Object.freeze({
  trash: 'M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6',
  restore: 'M4 12a8 8 0 1 0 2.3-5.7M4 4v4h4',
  open: 'M14 4h6v6M20 4l-9 9M18 14v6H4V6h6',
  pin: 'M9 4h6l-1 6 3 3H7l3-3zM12 13v7',
  copy: 'M9 9h11v11H9zM5 15H4V4h11v1',
  export: 'M12 4v11M7 10l5 5 5-5M5 20h14',
  reveal: 'M3 6h6l2 2h10v11H3z',
  folderSettings: 'M3 6h6l2 2h10v11H3zM12 12v4M10 14h4',
  purge: 'M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M9.5 11.5l5 5M14.5 11.5l-5 5',
});

/**
 * @param {Document} document
 * @param {keyof typeof PATHS} name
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
