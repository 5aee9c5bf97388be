// The recording-source section of the relay and recordings dialog: the registered recording
// folders, and the scan pass that submits what is new for the current sync space.
//
// Newness comes only from the native scan's fingerprints, so a pass over unchanged folders reads
// no recording and imports nothing. The first scan of a source in a sync space asks once which
// older recordings to process (at most 20); later passes submit at most 20 new ones per source,
// each stored as submitted as soon as its import is saved. Source and file names reach the page
// as text only.

import { callNative as pageCallNative } from '../native/call_native.js';
import { fillText } from '../relay/relay_texts.js';
import { transfersUrl } from '../relay/transfer_client.js';
import { isInsideShell } from '../shell/core.js';
import { getMeta, setMeta } from '../store/local_store.js';
import { vaultIdForKey } from '../vault/vault_key.js';
import {
  importStateKey,
  markRecordingSourceEntries,
  recordingSourceTexts as T,
  scanSummaryText,
  selectImportCandidates,
} from './recording_source_state.js';

/** Recordings submitted per source and pass, and chosen in one history batch. */
const BATCH = 20;

/**
 * @param {object} options
 * @param {() => Promise<{serverUrl: string, serverToken: string, vaultKey: string}>} options.configuration
 * @param {(source: any, candidate: any, configuration: any) => Promise<{saved: boolean, id?: string}>} options.importCandidate
 * @param {(error: unknown) => void} options.report
 * @param {boolean} [options.nativeMac]
 * @param {boolean} [options.native]
 * @param {(command: string, request?: unknown) => Promise<any>} [options.callNative]
 * @param {(key: string, fallback: any) => Promise<any>} [options.readMeta]
 * @param {(key: string, value: any) => Promise<void>} [options.writeMeta]
 * @param {Document} [options.document]
 * @param {(text: string) => boolean} [options.confirm]
 * @param {() => number} [options.now]
 */
export function createRecordingSourceController({
  configuration,
  importCandidate,
  report,
  nativeMac = false,
  native = isInsideShell(),
  callNative = pageCallNative,
  readMeta = getMeta,
  writeMeta = setMeta,
  document = globalThis.document,
  confirm = (text) => globalThis.confirm(text),
  now = Date.now,
}) {
  const root = document.querySelector('#recording-sources');
  const list = root.querySelector('.recording-source-list');
  const status = root.querySelector('.recording-source-status');
  const history = root.querySelector('.recording-source-history');
  const voiceMemos = root.querySelector('#connect-voice-memos');
  status.setAttribute('role', 'status');
  status.setAttribute('aria-live', 'polite');
  root.hidden = !native;
  voiceMemos.hidden = !nativeMac;

  /** @type {any[]} */
  let sources = [];
  let busy = false;

  const showStatus = (text) => {
    status.textContent = text;
  };
  const setButtonsDisabled = (disabled) => {
    for (const button of root.querySelectorAll('button')) button.disabled = disabled;
  };

  /** Runs one user action at a time; a click while one runs is ignored. */
  function guarded(action) {
    return async () => {
      if (busy) return;
      busy = true;
      setButtonsDisabled(true);
      try {
        await action();
      } catch (error) {
        report(error);
        showStatus(T.failed);
      } finally {
        busy = false;
        setButtonsDisabled(false);
      }
    };
  }

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  async function listSources() {
    const answer = await callNative('native_recording_sources_list');
    sources = Array.isArray(answer) ? answer : [];
    if (sources.length === 0) {
      list.replaceChildren(element('p', '', T.noSources));
      return;
    }
    list.replaceChildren(
      ...sources.map((source) => {
        const row = element('div', 'recording-source-row');
        const remove = element('button', 'utility-link', T.remove);
        remove.type = 'button';
        remove.disabled = busy;
        remove.addEventListener(
          'click',
          guarded(() => removeSource(source)),
        );
        const name = element('span', 'recording-source-name', String(source.name ?? ''));
        // The style sheet may cut a long name; its title keeps the whole.
        name.title = name.textContent;
        row.append(name, remove);
        return row;
      }),
    );
  }

  async function removeSource(source) {
    if (!confirm(T.removeConfirm)) return;
    await callNative('native_recording_sources_remove', { sourceId: source.sourceId });
    history.replaceChildren();
    await listSources();
  }

  async function addSource(kind) {
    if (kind === 'voiceMemos' && !nativeMac) return;
    const source = await callNative('native_recording_sources_add', { kind });
    if (!source) return;
    await listSources();
    await scanPass();
  }

  /**
   * Submits up to one batch of candidates, storing each as submitted once its import is saved.
   * @returns {Promise<number>} how many were submitted
   */
  async function submit(source, key, state, candidates, config) {
    const batch = candidates.slice(0, BATCH);
    let current = state;
    let k = 0;
    for (const candidate of batch) {
      showStatus(fillText(T.submitting, { k: k + 1, m: batch.length }));
      const answer = await importCandidate(source, candidate, config);
      if (answer?.saved !== true) throw new Error('recording_source_not_saved');
      current = markRecordingSourceEntries(
        current,
        [{ sha256: candidate.sha256, taskId: answer.id }],
        'submitted',
        now(),
      );
      await writeMeta(key, current);
      k += 1;
    }
    return k;
  }

  function showChooser(source, key, scanState, candidates, config) {
    const group = element('section', 'recording-history-group');
    const choices = element('div', 'recording-history-choices');
    const selected = new Set();
    for (const candidate of candidates) {
      const label = element('label');
      const box = element('input');
      box.type = 'checkbox';
      box.addEventListener('change', () => {
        if (!box.checked) {
          selected.delete(candidate.sha256);
        } else if (selected.size >= BATCH) {
          box.checked = false;
          showStatus(T.historyLimit);
        } else {
          selected.add(candidate.sha256);
        }
      });
      const name = element('span', '', String(candidate.name ?? ''));
      name.title = name.textContent;
      label.append(box, name);
      choices.append(label);
    }
    const processButton = element('button', 'utility-secondary', T.processSelected);
    const skipButton = element('button', 'utility-link', T.skipExisting);
    processButton.type = 'button';
    skipButton.type = 'button';
    // The stored state is read again: what another pass wrote meanwhile is kept.
    processButton.addEventListener(
      'click',
      guarded(async () => {
        if (selected.size === 0) {
          showStatus(T.nothingSelected);
          return;
        }
        const chosen = candidates.filter((c) => selected.has(c.sha256));
        const others = candidates.filter((c) => !selected.has(c.sha256));
        const state = markRecordingSourceEntries(
          await readMeta(key, scanState),
          others,
          'skipped',
          now(),
        );
        await writeMeta(key, state);
        const submitted = await submit(source, key, state, chosen, config);
        group.remove();
        showStatus(fillText(T.selectedSaved, { n: submitted }));
      }),
    );
    skipButton.addEventListener(
      'click',
      guarded(async () => {
        const state = markRecordingSourceEntries(
          await readMeta(key, scanState),
          candidates,
          'skipped',
          now(),
        );
        await writeMeta(key, state);
        group.remove();
        showStatus(T.existingSkipped);
      }),
    );
    group.append(
      element(
        'h4',
        '',
        fillText(T.historyHeading, { name: String(source.name ?? ''), n: candidates.length }),
      ),
      element('p', '', T.historyNote),
      choices,
      processButton,
      skipButton,
    );
    history.append(group);
  }

  async function scanPass() {
    const config = await configuration();
    await listSources();
    history.replaceChildren();
    if (sources.length === 0) {
      showStatus(nativeMac ? T.chooseFolderOrMemos : T.chooseFolder);
      return;
    }
    const pass = { chooserOpen: false, found: 0, saved: 0, skipped: 0, truncated: false };
    for (const source of sources) {
      showStatus(fillText(T.checking, { name: String(source.name ?? '') }));
      const scan = await callNative('native_recording_sources_scan', { sourceId: source.sourceId });
      const key = importStateKey(
        source.sourceId,
        transfersUrl(config),
        await vaultIdForKey(config.vaultKey),
      );
      const state = await readMeta(key, null);
      const { firstScan, candidates } = selectImportCandidates(state, scan?.items);
      pass.found += candidates.length;
      pass.skipped += Number.isFinite(scan?.skipped) ? scan.skipped : 0;
      pass.truncated ||= scan?.truncated === true;
      if (firstScan && candidates.length > 0) {
        showChooser(source, key, state, candidates, config);
        pass.chooserOpen = true;
      } else if (firstScan) {
        await writeMeta(key, markRecordingSourceEntries(state, [], 'skipped', now()));
      } else {
        pass.saved += await submit(source, key, state, candidates, config);
      }
    }
    showStatus(scanSummaryText(pass));
  }

  root.querySelector('#scan-recordings').addEventListener('click', guarded(scanPass));
  root.querySelector('#add-recording-source').addEventListener(
    'click',
    guarded(() => addSource('folder')),
  );
  voiceMemos.addEventListener(
    'click',
    guarded(() => addSource('voiceMemos')),
  );

  return {
    isBusy: () => busy,
    async initialize() {
      if (!native) return;
      try {
        await listSources();
      } catch (error) {
        report(error);
      }
    },
  };
}
