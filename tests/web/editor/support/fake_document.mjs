// Just enough of a document for code that builds nodes and sets their text: no parser, so
// nothing written into a node can become markup. `tree` turns a node into [tag.class, content].

class FakeNode {
  constructor(tagName) {
    this.tagName = tagName;
    this.className = '';
    this.childNodes = [];
    this.text = '';
  }

  append(...nodes) {
    this.childNodes.push(...nodes);
  }

  set textContent(value) {
    this.childNodes = [];
    this.text = String(value);
  }

  get textContent() {
    return this.text + this.childNodes.map((node) => node.textContent).join('');
  }
}

export function fakeDocument() {
  const created = [];
  return {
    created,
    createElement(tagName) {
      created.push(tagName);
      return new FakeNode(tagName);
    },
  };
}

/** [tag with its classes, then its text or its children], e.g. ['ul', [['li', 'a']]]. */
export function tree(node) {
  const name = node.className ? `${node.tagName}.${node.className.split(' ').join('.')}` : node.tagName;
  return [name, node.childNodes.length > 0 ? node.childNodes.map(tree) : node.text];
}
