// What the relay dialog draws: the list of cards of the active tab (at most its limit, plus the
// items still at work), the shared progress area with its pause button, the progress of each
// card repainted at most once per 150 ms per phase, and the recording controls of the
// import-only edition. Only this module touches the list's elements.

import { formatProgressSummary } from '../relay/progress_texts.js';
import { fillText } from '../relay/relay_texts.js';
import { limitTransferList } from '../relay/task_scheduling.js';
import { describeCard, hasExpiryCleanup, isBeingDeleted, sizeText } from './card_model.js';
import { CardText, ProgressText, UtilityText } from './utility_texts.js';

export const PROGRESS_REPAINT_MS = 150;
export const LIST_STEP = 80;
const LIVE_DOWNLOAD = new Set(['queued', 'downloading', 'waiting_network', 'verifying']);
const DOWNLOAD_PHASES = new Set(['downloading', 'verifying', 'exporting']);
const NO_PAUSE_PHASES = new Set(['ready', 'duplicate', 'completed', 'exporting', 'verifying']);
const CONSOLE_BUTTONS = ['submit', 'pause', 'stop', 'photo', 'album', 'cancel'];

const setText = (node, text) => {
  if (node.textContent !== text) node.textContent = text;
};

/** Sets attribute `name` of `node` to `value` only if it differs. */
export function setAttribute(node, name, value) {
  if (node.getAttribute(name) !== value) node.setAttribute(name, value);
}

const setHidden = (node) => {
  if (!node.hidden) node.hidden = true;
};

/** @param {any} record */
const sortTime = (record) =>
  Number.isFinite(record.completedAt) ? record.completedAt : (record.createdAt ?? 0);

/**
 * Fills a progress block (a card's or the shared area) from a snapshot.
 * @param {Element} block holding .transfer-progress-summary, .transfer-progress-rate, progress
 * @param {any} snapshot
 */
export function fillProgressBlock(block, snapshot) {
  block.setAttribute('data-phase', String(snapshot.phase ?? ''));
  const summary = block.querySelector('.transfer-progress-summary');
  const rate = block.querySelector('.transfer-progress-rate');
  const bar = block.querySelector('progress');
  if (summary) summary.textContent = formatProgressSummary(snapshot);
  if (rate) {
    const parts = [];
    if (snapshot.speed) parts.push(snapshot.speed);
    if (snapshot.remaining) parts.push(`${ProgressText.remaining}${snapshot.remaining}`);
    rate.textContent = parts.join(' · ');
  }
  if (bar) {
    bar.setAttribute('aria-label', `${snapshot.label}${CardText.progressSuffix}`);
    if (Number.isFinite(snapshot.percent)) bar.value = snapshot.percent;
    else bar.removeAttribute('value');
  }
}

/**
 * @param {any} ctx the controller's shared context
 */
export function createUtilityView(ctx) {
  const { state, el, flags, env } = ctx;
  const doc = env.document;

  function make(tag, className, text) {
    const node = doc.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = text;
    return node;
  }

  function progressBlock() {
    const block = make('div', 'transfer-progress');
    const bar = make('progress');
    bar.max = 100;
    block.append(
      make('span', 'transfer-progress-summary'),
      make('small', 'transfer-progress-rate'),
      bar,
    );
    return block;
  }

  /** The facts about a record that only the dialog knows. */
  function factsFor(record) {
    const id = record.id;
    const busy =
      state.controlsRunning.has(id) ||
      state.downloadsStopping.has(id) ||
      state.uploadsToggling.has(id) ||
      ctx.deletion.has(id) ||
      state.deletingHere.has(id) ||
      state.confirming.has(id);
    return {
      now: env.now(),
      online: env.isOnline(),
      insideShell: flags.insideShell,
      saving: ctx.saves.isSaving(id),
      verify: ctx.verifyQueue.state(id),
      admission: ctx.admissionQueue.state(id),
      starting: state.downloadsStarting.has(id),
      inUploadQueue: ctx.uploadQueue.has(id),
      deletingHere: state.deletingHere.has(id),
      deletionRunning: ctx.deletion.has(id),
      busy,
      isProgressId: state.progressId === id,
      recorderEntry: state.recorderEntries.find((entry) => entry?.recordingId === id) ?? null,
      saveHint: state.saveHints.get(id) ?? null,
      receiptUnconfirmed: state.unconfirmedReceipts.has(id),
      processingStatusText: ctx.processingStatusText,
    };
  }

  function actionButton(record, button) {
    const handler =
      button.action === 'openSettings'
        ? () => ctx.closeThenOpenSettings()
        : ctx.actions[button.action];
    if (typeof handler !== 'function') return null;
    const node = make('button', 'utility-link', button.label);
    node.type = 'button';
    if (button.danger) node.classList.add('danger-link');
    if (button.deleteAction) node.dataset.transferDeleteAction = 'true';
    node.disabled = button.disabled;
    node.addEventListener('click', async () => {
      node.disabled = true;
      try {
        await handler(record);
      } catch (error) {
        ctx.reportUtilityError(error);
      } finally {
        node.disabled = false;
      }
    });
    return node;
  }

  function buildCard(record) {
    const facts = factsFor(record);
    const card = describeCard(record, facts);
    const article = make('article', 'transfer-card');
    article.setAttribute('role', 'listitem');
    article.dataset.transferId = record.id;
    const icon = make('span', 'transfer-file-icon', card.icon);
    icon.setAttribute('aria-hidden', 'true');
    const content = make('div', 'transfer-card-content');
    const title = make('h4', null, card.title);
    // The style sheet cuts a long name to one line; its title keeps the whole.
    title.title = card.title;
    content.append(title);
    if (card.folderLine) content.append(make('p', 'transfer-card-meta', card.folderLine));
    content.append(make('p', 'transfer-card-meta', card.meta));
    const actions = make('div', 'transfer-card-actions');

    if (card.deleting) {
      article.dataset.deleting = card.deletingState;
      const status = make('p', 'transfer-delete-status', card.deleteStatus);
      status.setAttribute('role', 'status');
      status.setAttribute('aria-live', 'polite');
      content.append(status);
      for (const button of card.buttons) {
        const node = actionButton(record, button);
        if (node) {
          node.classList.add('transfer-delete-action');
          actions.append(node);
        }
      }
      content.append(actions);
      article.append(icon, content);
      return article;
    }

    if (card.uploadDetail)
      content.append(make('p', 'recording-processing-detail', card.uploadDetail));
    if (card.downloadLine) {
      const line = make('p', 'transfer-card-meta download-state', card.downloadLine);
      line.setAttribute('role', 'status');
      content.append(line);
    }
    if (card.saveHint) content.append(make('p', 'recording-processing-detail', card.saveHint));
    const snapshot = ctx.tracker.snapshot(record.id);
    if (card.showProgress && snapshot) {
      const block = progressBlock();
      fillProgressBlock(block, snapshot);
      content.append(block);
    }
    if (card.receiptNote)
      content.append(make('p', 'recording-processing-detail', card.receiptNote));
    content.append(make('p', 'transfer-expiry', card.expiry));
    if (card.processing) {
      const { detail, progress, progressLabel, lastResponse } = card.processing;
      if (detail) content.append(make('p', 'recording-processing-detail', detail));
      if (progress !== null) {
        const bar = make('progress', 'recording-processing-progress');
        bar.max = 100;
        bar.value = progress;
        bar.setAttribute('aria-label', progressLabel);
        content.append(bar);
      }
      if (lastResponse) content.append(make('p', 'recording-processing-detail', lastResponse));
    }
    const recorderButtons = (ctx.recorderCardButtons?.(record) ?? []).map((button) => ({
      danger: false,
      deleteAction: false,
      disabled: Boolean(facts.busy),
      ...button,
    }));
    // A local-only card has no transfer record for the relay's buttons to act on.
    const relayButtons = record.localOnly ? [] : card.buttons;
    for (const button of [...recorderButtons, ...relayButtons]) {
      const node = actionButton(record, button);
      if (node) actions.append(node);
    }
    content.append(actions);
    article.append(icon, content);
    return article;
  }

  /** Ids that stay shown however far down the list they are. */
  function retainedIds(focusedId) {
    const ids = new Set([
      ...ctx.uploadQueue.ids(),
      ...ctx.verifyQueue.ids(),
      ...ctx.admissionQueue.ids(),
      ...state.downloadsStopping,
      ...state.uploadsToggling,
      ...state.controlsRunning,
      ...state.deletingHere,
    ]);
    if (state.progressId) ids.add(state.progressId);
    if (focusedId) ids.add(focusedId);
    if (state.currentRecording?.recordingId) ids.add(state.currentRecording.recordingId);
    if (ctx.saves.savingCount > 0) {
      for (const record of state.listed) if (ctx.saves.isSaving(record.id)) ids.add(record.id);
    }
    return ids;
  }

  function emptyState(tab) {
    const box = make('div', 'utility-empty');
    const recording = tab === 'recording';
    box.append(
      make(
        'strong',
        null,
        recording ? UtilityText.emptyRecordingTitle : UtilityText.emptyTransferTitle,
      ),
      make('p', null, recording ? UtilityText.emptyRecordingText : UtilityText.emptyTransferText),
    );
    return box;
  }

  function renderUtilityList() {
    if (ctx.pressGuard.defer()) return;
    renderRecordingControls();
    const tab = state.tab;
    const active = doc.activeElement;
    const focusedCard =
      active && el.list.contains(active) ? active.closest('[data-transfer-id]') : null;
    const focusedId = focusedCard?.getAttribute('data-transfer-id') ?? null;
    const focusedText = active?.tagName === 'BUTTON' ? active.textContent : null;

    const records = [
      ...state.listed,
      ...(tab === 'recording' ? (ctx.localOnlyRecords?.() ?? []) : []),
    ]
      .filter((record) => (record.kind === 'recording' ? 'recording' : 'transfer') === tab)
      .sort((a, b) => sortTime(b) - sortTime(a));
    const { items, remaining } = limitTransferList(records, {
      limit: state.limits[tab],
      retainIds: retainedIds(focusedId),
    });
    const children = items.map(buildCard);
    if (remaining > 0) {
      const more = make(
        'button',
        'utility-secondary',
        fillText(UtilityText.loadMore, { n: remaining }),
      );
      more.type = 'button';
      more.dataset.transferLoadMore = tab;
      more.addEventListener('click', () => {
        state.limits[tab] += LIST_STEP;
        renderUtilityList();
      });
      children.push(more);
    }
    if (children.length === 0) children.push(emptyState(tab));
    el.list.replaceChildren(...children);
    renderProgressArea();

    if (focusedId !== null && focusedText !== null) {
      const card = Array.from(el.list.querySelectorAll('[data-transfer-id]')).find(
        (node) => node.getAttribute('data-transfer-id') === focusedId,
      );
      const button = Array.from(card?.querySelectorAll('button') ?? []).find(
        (node) => node.textContent === focusedText,
      );
      button?.focus({ preventScroll: true });
    }
  }

  function showArea(snapshot) {
    fillProgressBlock(el.progress, snapshot);
    el.progress.hidden = false;
  }

  function hideArea() {
    el.progress.hidden = true;
    el.pauseButton.hidden = true;
  }

  const quiet = (record) => !isBeingDeleted(record) && !hasExpiryCleanup(record);

  function aggregate(records, { phase, label, rate }) {
    let loaded = 0;
    let total = 0;
    for (const record of records) {
      loaded += ctx.tracker.snapshot(record.id)?.loaded ?? 0;
      total += Number.isFinite(record.byteLength) ? record.byteLength : 0;
    }
    const percent = total > 0 ? Math.min(100, Math.floor((loaded / total) * 100)) : null;
    return {
      phase,
      label: fillText(label, { n: records.length }),
      percent,
      detail: `${sizeText(loaded)} / ${sizeText(total)}`,
      speed: rate,
      remaining: null,
    };
  }

  function renderProgressArea() {
    const byId = new Map(state.listed.map((record) => [record.id, record]));
    if (ctx.jobs.current !== null && state.progressId && state.progressDirection === 'upload') {
      const record = byId.get(state.progressId);
      const snapshot = ctx.tracker.snapshot(state.progressId);
      if (snapshot && (!record || quiet(record))) {
        showArea(snapshot);
        return;
      }
    }
    const uploading = ctx.uploadQueue
      .ids()
      .map((id) => byId.get(id))
      .filter(Boolean);
    if (uploading.length > 0) {
      el.pauseButton.hidden = true;
      if (uploading.length === 1) {
        showArea(
          ctx.tracker.snapshot(uploading[0].id) ?? {
            phase: 'queued',
            label: ProgressText.upload,
            percent: null,
            detail: ProgressText.uploadPreparing,
          },
        );
      } else {
        showArea(
          aggregate(uploading, {
            phase: 'uploading',
            label: ProgressText.uploadMany,
            rate: ProgressText.uploadManyRate,
          }),
        );
      }
      return;
    }
    const downloads = state.listed.filter(
      (record) =>
        quiet(record) &&
        (state.downloadsStarting.has(record.id) ||
          ctx.verifyQueue.has(record.id) ||
          ctx.admissionQueue.has(record.id) ||
          ctx.saves.isSaving(record.id) ||
          LIVE_DOWNLOAD.has(record.downloadState)),
    );
    if (downloads.length === 0) {
      hideArea();
    } else if (downloads.length === 1) {
      showArea(
        ctx.tracker.snapshot(downloads[0].id) ?? {
          phase: 'queued',
          label: ProgressText.download,
          percent: null,
          detail: ProgressText.downloadPreparing,
        },
      );
    } else {
      showArea(
        aggregate(downloads, {
          phase: 'downloading',
          label: ProgressText.downloadMany,
          rate: ProgressText.downloadManyRate,
        }),
      );
    }
  }

  /** Repaints the progress block of the item's card, when its card is shown. */
  function repaintCard(id, snapshot) {
    const card = Array.from(el.list.querySelectorAll('article[data-transfer-id]')).find(
      (node) => node.getAttribute('data-transfer-id') === id,
    );
    if (!card) return;
    let block = card.querySelector('.transfer-card-content > .transfer-progress');
    if (!block) {
      block = progressBlock();
      const anchor = card.querySelector('.transfer-expiry');
      anchor?.before(block);
      if (!anchor) card.querySelector('.transfer-card-content')?.append(block);
    }
    fillProgressBlock(block, snapshot);
  }

  /**
   * The progress hook of staging, uploads, verification and page downloads.
   * @param {{phase: string, loaded: number, total: number, id: string,
   *   direction?: 'upload' | 'download', cached?: boolean, committed?: number}} report
   */
  function reportTransferProgress({ phase, loaded, total, id, direction, cached, committed }) {
    const way = direction || (DOWNLOAD_PHASES.has(phase) ? 'download' : 'upload');
    if (way === 'upload' && ctx.jobs.current !== null && !ctx.uploadQueue.has(id)) {
      state.progressId = id;
      state.progressDirection = 'upload';
    }
    if (
      way === 'download' &&
      Number.isSafeInteger(committed) &&
      committed >= 0 &&
      committed <= total
    ) {
      state.pageDownloadBytes.set(id, committed);
    }
    const snapshot = ctx.tracker.observe({ id, phase, loaded, total, direction: way, cached });
    if (!snapshot) return;
    const now = env.monotonicNow();
    const last = state.progressThrottle.get(id);
    if (last && last.phase === phase && loaded < total && now - last.at < PROGRESS_REPAINT_MS)
      return;
    state.progressThrottle.set(id, { phase, at: now });
    if (way === 'upload') {
      showArea(snapshot);
      el.pauseButton.textContent =
        phase === 'preparing_folder' ? ProgressText.cancelFolder : ProgressText.pauseUpload;
      el.pauseButton.hidden = ctx.uploadQueue.has(id) || NO_PAUSE_PHASES.has(phase);
      if (ctx.uploadQueue.has(id)) renderProgressArea();
    } else {
      renderProgressArea();
    }
    repaintCard(id, snapshot);
  }

  /** The pause button of the shared area. */
  function pauseCurrentTransfer() {
    const job =
      (state.progressId ? ctx.jobs.jobFor(state.progressId) : null) ?? ctx.jobs.current ?? null;
    if (!job) return;
    const phase = state.progressId ? ctx.tracker.snapshot(state.progressId)?.phase : null;
    if (phase === 'preparing_folder') {
      job.folderCancelled = true;
    } else {
      job.paused = {
        id: state.progressId,
        direction: state.progressDirection === 'download' ? 'download' : 'upload',
      };
    }
    job.controller.abort();
  }

  // The tick calls this every second: only what differs is written, since a rewritten text
  // relays out and repaints the whole sidebar of a page that is otherwise still.
  function renderRecordingControls() {
    if (!flags.importOnly) {
      ctx.renderRecorderControls?.();
      return;
    }
    setText(el.recordingState, UtilityText.recordingIdle);
    setText(el.recordingTimer, UtilityText.timerZero);
    setHidden(el.recordingTimer);
    for (const name of CONSOLE_BUTTONS) setHidden(el.consoleButtons[name]);
    setText(el.recordEntryLabel, UtilityText.recordEntryLabel);
    setAttribute(el.openRecordings, 'aria-label', UtilityText.openRecordingsLabel);
    setAttribute(el.openRecordings, 'title', UtilityText.openRecordingsLabel);
    if (el.openRecordings.classList.contains('is-recording'))
      el.openRecordings.classList.remove('is-recording');
    if (el.openRecordings.disabled !== state.recorderActionRunning)
      el.openRecordings.disabled = state.recorderActionRunning;
    setHidden(el.recordEntryStop);
    if (el.console.dataset.recordingState !== 'idle') el.console.dataset.recordingState = 'idle';
    const compose = el.composeRecord;
    if (compose) {
      setAttribute(compose, 'aria-label', UtilityText.openRecordingsLabel);
      setAttribute(compose, 'title', el.openRecordings.title);
      if (compose.disabled !== el.openRecordings.disabled)
        compose.disabled = el.openRecordings.disabled;
      if (compose.classList.contains('is-recording')) compose.classList.remove('is-recording');
      const icon = el.recordEntryIcon?.querySelector('svg');
      const own = compose.querySelector('svg');
      if (icon && own && !own.isEqualNode(icon)) own.replaceWith(icon.cloneNode(true));
    }
  }

  return {
    renderUtilityList,
    renderProgressArea,
    reportTransferProgress,
    pauseCurrentTransfer,
    renderRecordingControls,
  };
}
