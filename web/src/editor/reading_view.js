// The reading view: a note's text drawn as headings, lists, quotes, code and the flow figure.
// It reads lines, never markup: every piece of note text ends up as the text of a node, so a tag
// written in a note is shown as the characters it is made of.
//
// First the lines become blocks (plain data), then the blocks become nodes.

/** @typedef {{type: 'p', text: string}} ParagraphBlock */
/** @typedef {{type: 'heading', level: 2 | 3 | 4, text: string}} HeadingBlock */
/** @typedef {{type: 'list', items: string[]}} ListBlock */
/** @typedef {{type: 'quote', text: string}} QuoteBlock */
/** @typedef {{type: 'pre', text: string}} PreBlock */
/** @typedef {{type: 'flow', title: string, nodes: string[]}} FlowBlock */
/** @typedef {ParagraphBlock | HeadingBlock | ListBlock | QuoteBlock | PreBlock | FlowBlock} ReadingBlock */

export const ReadingText = Object.freeze({
  empty: '这篇笔记还没有正文。',
  flowDisclaimer: 'AI 内容结构示意 · 非现场图像',
  unchecked: '☐ ',
  checked: '☑ ',
});

const FENCE = '```';
const FLOW_FENCE = '```tarnwick-flow';
// Limits of a flow figure, in UTF-16 code units.
const FLOW_LIMITS = Object.freeze({ title: 120, minNodes: 2, maxNodes: 6, node: 80 });

const HEADING = /^(#{1,3}) /;
const LIST_ITEM = /^(?:- |\* |\d+\. )/;
const OPEN_BOX = /^\[ \] /;
const TICKED_BOX = /^\[[xX]\] /;
const STRUCTURED_HEADING = /^#{1,3} ./;
const STRUCTURED_FLOW = /^```tarnwick-flow\s*$/;

/**
 * Whether a note opens in the reading view: some line is a heading of one to three marks with
 * text, or a flow fence.
 * @param {string} body
 */
export function hasStructuredPreview(body) {
  return String(body ?? '')
    .split('\n')
    .some((line) => STRUCTURED_HEADING.test(line) || STRUCTURED_FLOW.test(line));
}

/** @returns {FlowBlock | null} */
function parseFlow(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  const { title, nodes } = value;
  if (typeof title !== 'string' || title.length > FLOW_LIMITS.title) return null;
  if (!Array.isArray(nodes) || nodes.length < FLOW_LIMITS.minNodes || nodes.length > FLOW_LIMITS.maxNodes)
    return null;
  if (
    !nodes.every((node) => typeof node === 'string' && node.length >= 1 && node.length <= FLOW_LIMITS.node)
  ) {
    return null;
  }
  return { type: 'flow', title, nodes: [...nodes] };
}

function listItemText(line) {
  const rest = line.replace(LIST_ITEM, '');
  if (OPEN_BOX.test(rest)) return ReadingText.unchecked + rest.replace(OPEN_BOX, '');
  if (TICKED_BOX.test(rest)) return ReadingText.checked + rest.replace(TICKED_BOX, '');
  return rest;
}

/**
 * @param {string} text
 * @returns {ReadingBlock[]}
 */
export function readingBlocks(text) {
  const lines = String(text ?? '').split('\n');
  /** @type {ReadingBlock[]} */
  const blocks = [];
  let paragraph = [];
  /** @type {ListBlock | null} */
  let openList = null;

  const flush = () => {
    if (paragraph.length > 0) blocks.push({ type: 'p', text: paragraph.join('\n') });
    paragraph = [];
    openList = null;
  };

  // The lines after `index` up to the first one that `closes`, and where to go on.
  const fenced = (index, closes) => {
    const inner = [];
    let next = index + 1;
    while (next < lines.length && !closes(lines[next].trim())) {
      inner.push(lines[next]);
      next += 1;
    }
    return { inner, next: next + 1 };
  };

  let index = 0;
  while (index < lines.length) {
    const line = lines[index];
    const trimmed = line.trim();

    if (trimmed === FLOW_FENCE) {
      flush();
      const { inner, next } = fenced(index, (candidate) => candidate === FENCE);
      const flowText = inner.join('\n');
      blocks.push(parseFlow(flowText) ?? { type: 'pre', text: flowText });
      index = next;
      continue;
    }
    if (trimmed.startsWith(FENCE)) {
      flush();
      const { inner, next } = fenced(index, (candidate) => candidate.startsWith(FENCE));
      blocks.push({ type: 'pre', text: inner.join('\n') });
      index = next;
      continue;
    }

    const heading = HEADING.exec(line);
    if (heading) {
      flush();
      blocks.push({
        type: 'heading',
        level: /** @type {2 | 3 | 4} */ (heading[1].length + 1),
        text: line.slice(heading[0].length),
      });
    } else if (LIST_ITEM.test(line)) {
      if (paragraph.length > 0) flush();
      if (!openList) {
        openList = { type: 'list', items: [] };
        blocks.push(openList);
      }
      openList.items.push(listItemText(line));
    } else if (line.startsWith('> ')) {
      flush();
      blocks.push({ type: 'quote', text: line.slice(2) });
    } else if (/\S/.test(line)) {
      openList = null;
      paragraph.push(line);
    } else {
      flush();
    }
    index += 1;
  }
  flush();
  return blocks;
}

/**
 * A detached article for the text. Every text goes in as node text, never as markup.
 * @param {string} text
 * @param {Document} [document]
 * @returns {HTMLElement}
 */
export function renderReadingView(text, document = globalThis.document) {
  const element = (tag, className, content) => {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (content !== undefined) node.textContent = content;
    return node;
  };

  const article = element('article', 'reading-article');
  for (const block of readingBlocks(text)) {
    switch (block.type) {
      case 'p':
        article.append(element('p', '', block.text));
        break;
      case 'heading':
        article.append(element(`h${block.level}`, '', block.text));
        break;
      case 'list': {
        const list = element('ul', '');
        for (const item of block.items) list.append(element('li', '', item));
        article.append(list);
        break;
      }
      case 'quote':
        article.append(element('blockquote', '', block.text));
        break;
      case 'pre':
        article.append(element('pre', '', block.text));
        break;
      case 'flow': {
        const figure = element('figure', 'reading-flow');
        const nodes = element('ol', 'flow-nodes');
        for (const node of block.nodes) nodes.append(element('li', '', node));
        figure.append(
          element('figcaption', '', block.title),
          element('span', 'flow-disclaimer', ReadingText.flowDisclaimer),
          nodes,
        );
        article.append(figure);
        break;
      }
    }
  }
  if (article.childNodes.length === 0) article.append(element('p', '', ReadingText.empty));
  return article;
}
