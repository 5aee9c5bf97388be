// The dialog's markup: built once from nodes (peer texts only ever go in as text), its parts
// found by their data-pair names.

import { PairingText as T } from './pairing_texts.js';

/**
 * @param {Document} document
 * @param {string} tag
 * @param {Record<string, string | boolean>} [attributes]
 * @param {Array<Node | string>} [children]
 */
function node(document, tag, attributes = {}, children = []) {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value === true) element.setAttribute(name, '');
    else if (value !== false) element.setAttribute(name, value);
  }
  for (const child of children) element.append(child);
  return element;
}

/**
 * Builds the dialog element and answers it with its parts.
 * @param {Document} document
 */
export function buildPairingView(document) {
  const h = (tag, attributes, children) => node(document, tag, attributes, children);
  const button = (pair, text, attributes = {}) =>
    h('button', { type: 'button', 'data-pair': pair, ...attributes }, [text]);

  const dialog = h(
    'dialog',
    { id: 'device-pairing', class: 'device-pairing', 'aria-labelledby': 'device-pairing-title' },
    [
      h('header', { class: 'pairing-header' }, [
        h('div', {}, [
          h('p', { class: 'pairing-eyebrow' }, [T.eyebrow]),
          h('h2', { id: 'device-pairing-title' }, [T.title]),
        ]),
        button('close', '×', { class: 'icon-button pairing-close', 'aria-label': T.closeLabel }),
      ]),
      h('p', { 'data-pair': 'intro', class: 'pairing-intro' }, [T.intro]),
      h('p', {
        'data-pair': 'status',
        class: 'pairing-status',
        role: 'status',
        'aria-live': 'polite',
        hidden: true,
      }),
      h('section', { 'data-pair': 'owner', class: 'pairing-owner', hidden: true }, [
        h('canvas', {
          'data-pair': 'qr',
          class: 'pairing-qr',
          role: 'img',
          'aria-label': T.qrLabel,
          width: '240',
          height: '240',
        }),
        h('input', {
          'data-pair': 'code-output',
          class: 'pairing-code',
          readonly: true,
          'aria-label': T.codeLabel,
        }),
        h('div', { class: 'pairing-buttons' }, [button('copy', T.copy)]),
        h('p', { 'data-pair': 'expiry', class: 'pairing-expiry' }),
        h('div', { 'data-pair': 'approval', class: 'pairing-approval', hidden: true }, [
          h('p', { 'data-pair': 'requester' }),
          h('div', { class: 'pairing-buttons' }, [
            button('reject', T.reject),
            button('approve', T.approve),
          ]),
        ]),
      ]),
      h(
        'form',
        { 'data-pair': 'receiver', class: 'pairing-receiver', hidden: true, novalidate: true },
        [
          h('label', { class: 'pairing-field' }, [
            h('span', {}, [T.codeLabel]),
            h('input', {
              'data-pair': 'code-input',
              class: 'pairing-code',
              placeholder: T.codePlaceholder,
              autocapitalize: 'characters',
              autocomplete: 'off',
              spellcheck: 'false',
            }),
          ]),
          h('div', { class: 'pairing-buttons' }, [
            button('scan', T.scan),
            button('image', T.image),
            h('button', { type: 'submit', 'data-pair': 'join' }, [T.join]),
          ]),
          h('input', {
            type: 'file',
            'data-pair': 'image-input',
            accept: 'image/png,image/jpeg,image/webp',
            hidden: true,
          }),
          h('details', { class: 'pairing-server' }, [
            h('summary', {}, [T.otherServer]),
            h('label', { class: 'pairing-field' }, [
              h('span', {}, [T.serverLabel]),
              h('input', {
                type: 'url',
                'data-pair': 'server',
                autocomplete: 'off',
                spellcheck: 'false',
              }),
            ]),
          ]),
        ],
      ),
      h('div', { 'data-pair': 'camera', class: 'pairing-camera', hidden: true }, [
        h('video', { 'data-pair': 'video', muted: true, playsinline: true }),
        h('div', { class: 'pairing-buttons' }, [button('stop-camera', T.stopCamera)]),
      ]),
      h('p', { 'data-pair': 'error', class: 'pairing-error', role: 'alert', hidden: true }),
      h('div', { class: 'pairing-buttons' }, [
        button('retry', T.retry, { hidden: true }),
        button('done', T.done, { hidden: true }),
      ]),
      h('p', { class: 'pairing-privacy' }, [T.privacy]),
    ],
  );
  const part = (name) => /** @type {any} */ (dialog.querySelector(`[data-pair="${name}"]`));
  return {
    dialog: /** @type {HTMLDialogElement} */ (dialog),
    close: part('close'),
    status: part('status'),
    owner: part('owner'),
    qr: /** @type {HTMLCanvasElement} */ (part('qr')),
    codeOutput: /** @type {HTMLInputElement} */ (part('code-output')),
    copy: part('copy'),
    expiry: part('expiry'),
    approval: part('approval'),
    requester: part('requester'),
    approve: part('approve'),
    reject: part('reject'),
    receiver: /** @type {HTMLFormElement} */ (part('receiver')),
    codeInput: /** @type {HTMLInputElement} */ (part('code-input')),
    scan: part('scan'),
    image: part('image'),
    join: part('join'),
    imageInput: /** @type {HTMLInputElement} */ (part('image-input')),
    server: /** @type {HTMLInputElement} */ (part('server')),
    camera: part('camera'),
    video: /** @type {HTMLVideoElement} */ (part('video')),
    stopCamera: part('stop-camera'),
    error: part('error'),
    retry: part('retry'),
    done: part('done'),
  };
}
