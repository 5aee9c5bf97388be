// The recording modules the dialog uses, in one place: the recorder client, the registered
// recording folders and the processing status of a recording. Until those modules are part of
// the interface, each stands in here with what this edition answers anyway: a recorder whose
// status and list the native side refuses, folders that are not yet offered, and no processing
// status beyond the server's own state.

import { callNative } from '../native/call_native.js';

/** @param {{call?: typeof callNative}} [options] */
export function createRecorder({ call = callNative } = {}) {
  return {
    status: () => call('native_recording_status'),
    list: () => call('native_recording_list'),
    cancel: (recordingId) => call('native_recording_cancel', { recordingId }),
    subscribe: () => () => {},
  };
}

/** @returns {{isBusy: () => boolean, initialize: () => Promise<void>}} */
export function createRecordingSourceController() {
  return { isBusy: () => false, initialize: async () => {} };
}

/**
 * @param {any} record
 * @returns {{label: string, detail: string, stale: boolean, retrySeconds: number | null,
 *   canViewTranscript: boolean, canRetry: boolean, canCancel: boolean, canDelete: boolean,
 *   progress: number | null}}
 */
export function processingStatusText(record) {
  return {
    label: '',
    detail: '',
    stale: false,
    retrySeconds: null,
    canViewTranscript: false,
    canRetry: false,
    canCancel: false,
    canDelete: record?.controlState !== 'deleted',
    progress: null,
  };
}
