// Memory the web process takes afresh costs a page fault per page, and a large array lets its
// memory go only when the collector comes by; an array a module made and alone holds is given
// back at once instead, so the next one reuses the same pages.

/**
 * Gives `bytes`' memory back at once where the engine can (ArrayBuffer.prototype.transfer); only
 * for a view of a whole buffer the caller alone holds. A buffer the engine will not let go (one
 * the shell's bridge has read from) is left to the collector.
 * @param {Uint8Array} bytes
 */
export function releaseBuffer(bytes) {
  const { buffer } = bytes;
  if (bytes.byteOffset !== 0 || bytes.byteLength !== buffer.byteLength) return;
  try {
    buffer.transfer?.(0);
  } catch {
    // Pinned by the engine: the collector frees it.
  }
}
