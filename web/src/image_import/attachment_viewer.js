// The image strip under the editor and the modal image viewer with its save button.
//
// The strip holds one card per distinct image the note on show references, at the position of
// its first reference and with the name of its last. Cards load in parallel; a second refresh
// joins a card's running load. A card lives while its image is referenced; switching notes
// drops every card and closes the viewer.
//
// The viewer counts a generation (+1 on every open and close): the result of a save that was
// started under another generation, or for another card, changes nothing but the closing note
// "上次保存已结束…" of a dialog that is open again.

import { parseAttachmentReferences } from '../attachments/attachment_record.js';
import { VIEWER_FOCUSABLE, trapTab } from '../settings/focus_trap.js';
import { imageSaveErrorText as defaultSaveErrorText } from '../image_save/image_saver.js';
import { BROWSER_HELP_CODES, DISPLAYABLE_TYPES, ViewerText, saveResultText } from './viewer_texts.js';

/**
 * @typedef {object} ImageCard
 * @property {string} id
 * @property {string} name
 * @property {'loading' | 'ready' | 'missing' | 'error'} status
 * @property {import('./image_library.js').DisplayedImage | null} source
 * @property {Promise<void> | null} loading
 * @property {HTMLElement} figure
 * @property {HTMLButtonElement} button
 * @property {HTMLImageElement} img
 * @property {HTMLElement} placeholder
 * @property {HTMLElement} caption
 */

/**
 * One entry per referenced id, in order of first reference, with the name of the last.
 * @param {string | null | undefined} body
 * @returns {Array<{id: string, name: string}>}
 */
export function imageStripEntries(body) {
  /** @type {Map<string, string>} */
  const names = new Map();
  for (const reference of parseAttachmentReferences(body)) names.set(reference.id, reference.name);
  return [...names].map(([id, name]) => ({ id, name: name === '' ? ViewerText.defaultName : name }));
}

/**
 * @param {object} deps
 * @param {HTMLElement} deps.section "#attachment-section"
 * @param {HTMLDialogElement} deps.dialog "#image-viewer"
 * @param {(id: string) => Promise<import('./image_library.js').DisplayedImage | null>} deps.getImage
 * @param {(image: object, options: {signal: AbortSignal}) => Promise<any>} deps.saveImage
 * @param {() => Promise<any>} deps.cleanupImageSaves
 * @param {() => boolean} [deps.hasPendingImageCleanup]
 * @param {(error: unknown) => string} [deps.imageSaveErrorText]
 */
export function createAttachmentViewer({
  section,
  dialog,
  getImage,
  saveImage,
  cleanupImageSaves,
  hasPendingImageCleanup = () => false,
  imageSaveErrorText = defaultSaveErrorText,
}) {
  const document = section.ownerDocument;
  const list = /** @type {HTMLElement} */ (section.querySelector('.attachment-list'));
  const count = /** @type {HTMLElement} */ (section.querySelector('.attachment-count'));
  const progress = /** @type {HTMLElement} */ (section.querySelector('.attachment-progress'));
  const retry = /** @type {HTMLButtonElement} */ (section.querySelector('.attachment-retry'));
  const viewerImage = /** @type {HTMLImageElement} */ (dialog.querySelector('.image-viewer-image'));
  const title = /** @type {HTMLElement} */ (dialog.querySelector('.image-viewer-title'));
  const closeButton = /** @type {HTMLButtonElement} */ (dialog.querySelector('.image-viewer-close'));
  const saveButton = /** @type {HTMLButtonElement} */ (dialog.querySelector('.image-viewer-save'));
  const status = /** @type {HTMLElement} */ (dialog.querySelector('.image-viewer-status'));
  const help = /** @type {HTMLElement} */ (dialog.querySelector('.image-viewer-browser-help'));

  /** @type {string | null} */
  let noteId = null;
  /** @type {Map<string, ImageCard>} */
  const cards = new Map();
  let pendingImports = 0;
  /** @type {ImageCard | null} */
  let shown = null;
  let generation = 0;
  /** @type {AbortController | null} */
  let saving = null;
  /** @type {HTMLElement | null} */
  let returnFocus = null;

  const isCurrent = (card) => cards.get(card.id) === card;

  function drawSummary() {
    const cardCount = cards.size;
    section.hidden = cardCount === 0 && pendingImports === 0;
    count.textContent = cardCount > 0 ? ViewerText.count(cardCount) : ViewerText.countNone;
    progress.textContent = pendingImports > 0 ? ViewerText.adding(pendingImports) : '';
    progress.hidden = pendingImports === 0;
    retry.hidden = ![...cards.values()].some(
      (card) => card.status === 'missing' || card.status === 'error',
    );
  }

  /**
   * @param {ImageCard} card
   * @param {ImageCard['status']} state
   * @param {string} text
   */
  function drawCard(card, state, text) {
    card.status = state;
    card.figure.dataset.state = state;
    card.placeholder.textContent = text;
    card.placeholder.hidden = state === 'ready';
    card.img.hidden = state !== 'ready';
    card.button.setAttribute(
      'aria-label',
      state === 'ready' ? ViewerText.viewLabel(card.name) : ViewerText.stateLabel(card.name, text),
    );
    drawSummary();
  }

  /** @param {ImageCard} card */
  function loadCard(card) {
    if (card.loading) return card.loading;
    drawCard(card, 'loading', ViewerText.loading);
    const running = (async () => {
      try {
        const image = await getImage(card.id);
        if (!isCurrent(card)) return;
        if (image === null) {
          drawCard(card, 'missing', ViewerText.missing);
          return;
        }
        if (!String(image?.url).startsWith('blob:') || !DISPLAYABLE_TYPES.includes(image.mime)) {
          throw new Error('not a displayable image');
        }
        card.source = image;
        card.img.alt = card.name;
        card.img.src = image.url;
        drawCard(card, 'ready', '');
      } catch {
        if (isCurrent(card)) drawCard(card, 'error', ViewerText.loadFailed);
      }
    })();
    card.loading = running;
    running.finally(() => {
      if (card.loading === running) card.loading = null;
    });
    return running;
  }

  /** @param {string} id */
  function makeCard(id) {
    const figure = document.createElement('figure');
    figure.className = 'attachment-card';
    figure.dataset.attachmentId = id;
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'attachment-thumbnail';
    const img = document.createElement('img');
    img.loading = 'lazy';
    img.decoding = 'async';
    img.hidden = true;
    const placeholder = document.createElement('span');
    placeholder.className = 'attachment-placeholder';
    button.append(img, placeholder);
    const caption = document.createElement('figcaption');
    figure.append(button, caption);
    /** @type {ImageCard} */
    const card = {
      id,
      name: ViewerText.defaultName,
      status: 'loading',
      source: null,
      loading: null,
      figure,
      button,
      img,
      placeholder,
      caption,
    };
    img.addEventListener('error', () => {
      if (!isCurrent(card) || card.source === null) return;
      card.source = null;
      drawCard(card, 'error', ViewerText.displayFailed);
    });
    button.addEventListener('click', () => {
      if (card.source) openViewer(card);
      else loadCard(card);
    });
    return card;
  }

  /**
   * Redraws the strip for the note; resolves when every load it started has ended.
   * @param {{id: string, body: string} | null} note
   * @param {number} [imports] images being added to this note
   */
  async function refresh(note, imports = 0) {
    const id = note?.id ?? null;
    if (id !== noteId) {
      closeViewer();
      noteId = id;
      cards.clear();
      list.replaceChildren();
    }
    pendingImports = imports;
    const entries = imageStripEntries(note?.body);
    const referenced = new Set(entries.map((entry) => entry.id));
    for (const [cardId, card] of cards) {
      if (referenced.has(cardId)) continue;
      if (shown === card) closeViewer();
      card.figure.remove();
      cards.delete(cardId);
    }
    const loads = [];
    entries.forEach((entry, index) => {
      let card = cards.get(entry.id);
      if (card === undefined) {
        card = makeCard(entry.id);
        cards.set(entry.id, card);
      }
      card.name = entry.name;
      card.img.alt = entry.name;
      card.caption.textContent = entry.name;
      card.button.title = entry.name;
      const atPosition = list.children[index];
      if (atPosition !== card.figure) list.insertBefore(card.figure, atPosition ?? null);
      if (card.status === 'ready') drawCard(card, 'ready', '');
      else loads.push(loadCard(card));
    });
    drawSummary();
    await Promise.all(loads);
  }

  function drawSaveButton() {
    const busy = saving !== null;
    saveButton.disabled = busy || shown?.source == null;
    saveButton.textContent = busy
      ? ViewerText.saving
      : hasPendingImageCleanup()
        ? ViewerText.cleanupButton
        : ViewerText.saveButton;
    saveButton.setAttribute('aria-busy', String(busy));
  }

  /** @param {ImageCard} card */
  function openViewer(card) {
    if (!card.source) return;
    generation += 1;
    shown = card;
    returnFocus = card.button;
    title.textContent = card.name;
    viewerImage.alt = card.name;
    viewerImage.src = card.source.url;
    status.textContent = saving !== null ? ViewerText.earlierSaveRunning : ViewerText.saveHint;
    help.hidden = true;
    drawSaveButton();
    if (!dialog.open) dialog.showModal();
    closeButton.focus({ preventScroll: true });
  }

  function resetViewer() {
    generation += 1;
    shown = null;
    saving?.abort();
    drawSaveButton();
  }

  function closeViewer() {
    resetViewer();
    if (dialog.open) dialog.close();
  }

  async function save() {
    if (saving !== null || !shown?.source) return;
    const card = shown;
    const started = generation;
    const controller = new AbortController();
    saving = controller;
    const cleanupMode = hasPendingImageCleanup();
    status.textContent = cleanupMode ? ViewerText.cleaning : ViewerText.preparing;
    help.hidden = true;
    drawSaveButton();
    const stillShown = () => dialog.open && generation === started && shown === card;
    try {
      const result = await (async () =>
        cleanupMode ? cleanupImageSaves() : saveImage(card.source, { signal: controller.signal }))();
      if (stillShown()) {
        status.textContent = saveResultText(result);
        help.hidden = !(result?.status === 'requested' && result.mobile === true);
      }
    } catch (error) {
      if (stillShown()) {
        status.textContent = imageSaveErrorText(error);
        help.hidden = !BROWSER_HELP_CODES.includes(/** @type {any} */ (error)?.code);
      }
    } finally {
      saving = null;
      if (dialog.open && generation !== started) status.textContent = ViewerText.earlierSaveEnded;
      drawSaveButton();
    }
  }

  saveButton.addEventListener('click', () => {
    save();
  });
  closeButton.addEventListener('click', () => closeViewer());
  retry.addEventListener('click', () => {
    for (const card of cards.values()) if (card.status !== 'ready') loadCard(card);
  });
  dialog.addEventListener('cancel', (event) => {
    event.preventDefault();
    closeViewer();
  });
  dialog.addEventListener('click', (event) => {
    if (event.target === dialog) closeViewer();
  });
  // The event comes a task after the dialog closed: a viewer opened again since then is not reset.
  dialog.addEventListener('close', () => {
    if (dialog.open) return;
    resetViewer();
    viewerImage.removeAttribute('src');
    if (returnFocus?.isConnected) returnFocus.focus({ preventScroll: true });
  });
  dialog.addEventListener('keydown', (event) => trapTab(event, dialog, VIEWER_FOCUSABLE));

  return {
    refresh,
    close: closeViewer,
    isSaving: () => saving !== null,
    isOpen: () => dialog.open,
  };
}
