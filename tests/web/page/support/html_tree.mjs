// A small HTML reader for checking our own built page: elements with attributes, text, comments,
// void elements, raw-text script/style bodies and "/>" on foreign elements. Enough for a page we
// write ourselves; not a general parser.

const VOID_ELEMENTS = new Set([
  'area', 'base', 'br', 'col', 'embed', 'hr', 'img', 'input', 'link', 'meta', 'source', 'track', 'wbr',
]);
const RAW_TEXT_ELEMENTS = new Set(['script', 'style']);
const ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' };

function decode(text) {
  return text.replace(/&(#x[0-9a-f]+|#\d+|[a-z]+);/gi, (whole, name) => {
    if (name[0] === '#') {
      const code = name[1] === 'x' || name[1] === 'X' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
      return String.fromCodePoint(code);
    }
    return ENTITIES[name.toLowerCase()] ?? whole;
  });
}

/**
 * @typedef {{type: 'element', tag: string, attrs: Map<string, string>, children: Node[], parent: Element | null}} Element
 * @typedef {{type: 'text', text: string, parent: Element}} Text
 * @typedef {Element | Text} Node
 */

/** @returns {Element} the document root (tag "#document") */
export function parseHtml(source) {
  /** @type {Element} */
  const root = { type: 'element', tag: '#document', attrs: new Map(), children: [], parent: null };
  let current = root;
  let at = 0;
  const pushText = (text) => {
    if (text) current.children.push({ type: 'text', text: decode(text), parent: current });
  };
  while (at < source.length) {
    const open = source.indexOf('<', at);
    if (open === -1) {
      pushText(source.slice(at));
      break;
    }
    pushText(source.slice(at, open));
    if (source.startsWith('<!--', open)) {
      const end = source.indexOf('-->', open + 4);
      if (end === -1) throw new Error('unclosed comment');
      at = end + 3;
      continue;
    }
    if (source.startsWith('<!', open)) {
      at = source.indexOf('>', open) + 1;
      continue;
    }
    if (source[open + 1] === '/') {
      const end = source.indexOf('>', open);
      const tag = source.slice(open + 2, end).trim().toLowerCase();
      let node = current;
      while (node !== root && node.tag !== tag) node = node.parent;
      if (node === root) throw new Error(`stray </${tag}> at ${open}`);
      current = node.parent;
      at = end + 1;
      continue;
    }
    const tagMatch = /^<([a-zA-Z][\w:-]*)/.exec(source.slice(open, open + 64));
    if (!tagMatch) throw new Error(`unexpected "<" at ${open}`);
    const tag = tagMatch[1].toLowerCase();
    at = open + tagMatch[0].length;
    const attrs = new Map();
    const attribute = /\s*([^\s"'>/=]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'=<>`]+)))?|\s*(\/?>)/y;
    let selfClosing = false;
    for (;;) {
      attribute.lastIndex = at;
      const match = attribute.exec(source);
      if (!match) throw new Error(`bad attribute in <${tag}> at ${at}`);
      at = attribute.lastIndex;
      if (match[5]) {
        selfClosing = match[5] === '/>';
        break;
      }
      const name = match[1].toLowerCase();
      if (attrs.has(name)) throw new Error(`duplicate attribute ${name} on <${tag}>`);
      attrs.set(name, decode(match[2] ?? match[3] ?? match[4] ?? ''));
    }
    /** @type {Element} */
    const element = { type: 'element', tag, attrs, children: [], parent: current };
    current.children.push(element);
    if (RAW_TEXT_ELEMENTS.has(tag)) {
      const end = source.toLowerCase().indexOf(`</${tag}`, at);
      if (end === -1) throw new Error(`unclosed <${tag}>`);
      if (end > at) element.children.push({ type: 'text', text: source.slice(at, end), parent: element });
      at = source.indexOf('>', end) + 1;
      continue;
    }
    if (!VOID_ELEMENTS.has(tag) && !selfClosing) current = element;
  }
  if (current !== root) throw new Error(`unclosed <${current.tag}>`);
  return root;
}

/** @param {Element} node @returns {Element[]} every element below node, in document order */
export function descendants(node) {
  const found = [];
  for (const child of node.children) {
    if (child.type !== 'element') continue;
    found.push(child, ...descendants(child));
  }
  return found;
}

function rawText(node) {
  return node.type === 'text' ? node.text : node.children.map(rawText).join('');
}

/** The text content with runs of white space collapsed and the ends trimmed. */
export function textOf(node) {
  return rawText(node).replace(/\s+/g, ' ').trim();
}
