// Sources over bytes in memory, with a log of the reads they answered.

/**
 * @param {Uint8Array} bytes
 * @param {{name?: string, mime?: string, answer?: (bytes: Uint8Array, start: number, end: number) => Uint8Array}} [options]
 */
export function memorySource(bytes, { name = 'a.m4a', mime = 'audio/mp4', answer } = {}) {
  const reads = [];
  return {
    name,
    mime,
    byteLength: bytes.length,
    reads,
    async read(start, end) {
      reads.push([start, end]);
      return answer ? answer(bytes, start, end) : bytes.slice(start, end);
    },
  };
}

export const ZERO_KEY = `twk1.${'A'.repeat(43)}`;
export const LEGACY_ZERO_KEY = `qxk1.${'A'.repeat(43)}`;
