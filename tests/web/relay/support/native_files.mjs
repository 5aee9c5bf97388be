// The native file cache commands for the relay suites: the core host's own once it carries them,
// else a double that keeps the same rules in memory (files written in order from offset 0, read
// only once complete, at most 8 MiB a call, discard of a missing file no error). Every handle
// created is recorded, so a suite can ask which files are left.

import { randomUUID } from 'node:crypto';

const MAX_PIECE = 8 * 1024 * 1024;
const MAX_FILE = 2_000_000_000;

export function createNativeFilesDouble() {
  /** @type {Map<string, {record: any, bytes: Buffer, written: number}>} */
  const files = new Map();
  const known = (handle) => {
    const file = files.get(handle);
    if (file === undefined) throw 'native_file_not_found';
    return file;
  };
  const commands = {
    native_file_create({ name, mime, byteLength, purpose }) {
      if (!Number.isSafeInteger(byteLength) || byteLength < 0 || byteLength >= MAX_FILE) {
        throw 'native_file_too_large';
      }
      const handle = randomUUID();
      const record = {
        handle,
        name,
        mime,
        byteLength,
        owned: true,
        complete: false,
        cachePurpose: purpose,
      };
      files.set(handle, { record, bytes: Buffer.alloc(byteLength), written: 0 });
      return { ...record };
    },
    native_file_write({ handle, offset, dataBase64 }) {
      const file = known(handle);
      if (file.record.complete) throw 'file_is_read_only';
      const data = Buffer.from(dataBase64, 'base64');
      if (data.length < 1 || data.length > MAX_PIECE) throw 'invalid_file_write';
      if (offset > file.written || offset + data.length > file.record.byteLength) {
        throw 'invalid_file_offset';
      }
      if (
        offset < file.written &&
        !file.bytes
          .subarray(offset, offset + data.length)
          .equals(data.subarray(0, Math.min(data.length, file.written - offset)))
      ) {
        throw 'invalid_file_offset';
      }
      data.copy(file.bytes, offset);
      file.written = Math.max(file.written, offset + data.length);
      return { byteLength: data.length, nextOffset: file.written };
    },
    native_file_finish({ handle }) {
      const file = known(handle);
      if (file.written !== file.record.byteLength) throw 'incomplete_file';
      file.record.complete = true;
      return { ...file.record };
    },
    native_file_read({ handle, offset, length }) {
      const file = known(handle);
      if (!file.record.complete) throw 'file_not_complete';
      if (length < 1 || length > MAX_PIECE) throw 'invalid_file_read';
      const piece = file.bytes.subarray(offset, Math.min(offset + length, file.bytes.length));
      return {
        dataBase64: piece.toString('base64'),
        byteLength: piece.length,
        eof: offset + piece.length >= file.bytes.length,
      };
    },
    native_file_stat({ handle }) {
      return { ...known(handle).record };
    },
    native_file_export({ handle }) {
      if (!known(handle).record.complete) throw 'file_not_complete';
      return { saved: true };
    },
    native_file_discard({ handle }) {
      files.delete(handle);
      return true;
    },
    native_file_prune_cache({ referencedHandles }) {
      const keep = new Set(referencedHandles);
      const prunedHandles = [...files.keys()].filter((handle) => !keep.has(handle));
      let prunedBytes = 0;
      for (const handle of prunedHandles) {
        prunedBytes += files.get(handle).record.byteLength;
        files.delete(handle);
      }
      return { prunedHandles, prunedBytes, skipped: 0 };
    },
    native_file_shared_list() {
      return [];
    },
  };
  return {
    files,
    handles: (command) => Object.hasOwn(commands, command),
    async invoke(command, args = {}) {
      const request = JSON.parse(JSON.stringify(args.request ?? {}));
      return commands[command](request);
    },
  };
}

/**
 * The command channel of a core host, with the file commands answered by the double until the
 * host answers them itself. `created` lists every handle made, `exists` asks whether one is left.
 * @param {{invoke: (command: string, args?: object) => Promise<any>}} host
 */
export async function withNativeFiles(host) {
  const probe = await host.invoke('native_file_stat', { request: { handle: randomUUID() } }).then(
    () => '',
    (error) => String(error),
  );
  const double = probe.includes('not built yet') ? createNativeFilesDouble() : null;
  const created = [];
  const log = [];
  async function invoke(command, args = {}) {
    log.push({ command, args: structuredClone(args) });
    const answer = double?.handles(command)
      ? await double.invoke(command, args)
      : await host.invoke(command, args);
    if (command === 'native_file_create') created.push(answer.handle);
    return answer;
  }
  return {
    invoke,
    created,
    log,
    real: double === null,
    async exists(handle) {
      return invoke('native_file_stat', { request: { handle } }).then(
        () => true,
        () => false,
      );
    },
  };
}
