// What the shell's bridge does with arrays, for tests over the core host: a write's piece given
// as its bytes crosses as their text, and a read given an array gets its piece there; and which
// buffers the page let go (ArrayBuffer.prototype.transfer, made to detach and record).

/**
 * A callNative over `call` that takes pieces as bytes; `written` collects each written piece.
 * @param {(command: string, request?: any) => Promise<any>} call
 */
export function bridgeLikeCall(call) {
  const written = [];
  const readInto = [];
  const bridged = async (command, request, options) => {
    if (command === 'native_file_write' && request?.dataBase64 instanceof Uint8Array) {
      const piece = request.dataBase64;
      written.push(piece);
      const text = Buffer.from(piece.buffer, piece.byteOffset, piece.length).toString('base64');
      return call(command, { ...request, dataBase64: text });
    }
    const answer = await call(command, request);
    if (command !== 'native_file_read' || !options?.into) return answer;
    readInto.push(request.handle);
    const piece = Buffer.from(answer.dataBase64, 'base64');
    options.into.set(piece);
    return { ...answer, dataBase64: options.into.subarray(0, piece.length) };
  };
  bridged.takesPieceBytes = () => true;
  return { call: bridged, written, readInto };
}

/**
 * Runs `work` with every buffer let go recorded and detached, as the engine's transfer does.
 * @param {() => Promise<void>} work
 * @returns {Promise<{buffers: ArrayBuffer[], lengths: number[]}>} the buffers let go, in order,
 *   and their lengths before
 */
export async function recordingReleases(work) {
  const buffers = [];
  const lengths = [];
  const own = Object.getOwnPropertyDescriptor(ArrayBuffer.prototype, 'transfer');
  Object.defineProperty(ArrayBuffer.prototype, 'transfer', {
    configurable: true,
    writable: true,
    value(length = 0) {
      buffers.push(this);
      lengths.push(this.byteLength);
      structuredClone(this, { transfer: [this] });
      return new ArrayBuffer(length);
    },
  });
  try {
    await work();
  } finally {
    if (own) Object.defineProperty(ArrayBuffer.prototype, 'transfer', own);
    else delete ArrayBuffer.prototype.transfer;
  }
  return { buffers, lengths };
}
