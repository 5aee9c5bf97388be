// The page's side of the command channel and of events.
//
//   invoke(command, args) -> Promise: posts the JSON text {cmd, args} through the channel function
//     the web process defines in our main frame only (taken here and removed from the global
//     object before any page script runs); native answers the JSON text {"ok":true,"value":...} or
//     {"ok":false,"error":"..."}, and the promise resolves with the value or rejects with the error
//     string itself.
//   events.add(event, listenerId, handler) / events.remove(event, listenerId)
//   events.dispatch(event, payload): native calls it to emit; each handler gets {event, id,
//   payload}.
//   A file piece (a long args.request.dataBase64) goes as its bytes beside the message where
//     they are exactly what the native decoder makes of the text, which the shell then writes
//     back from them; any other text goes as it is and is answered as before.
//     A long answer of a command that gives file pieces or rows comes back the same way, as its
//     text; a file piece read as text comes back as its bytes, made its text here.
//     A dataBase64 given as a Uint8Array (takesPieceBytes) goes as those bytes: the command gets
//     their base64 text, as if the page had sent it.
//   invoke(command, args, {into}): for a command that gives file pieces, `into` (a Uint8Array)
//     receives the answer's piece, and the value's dataBase64 is the view of `into` it fills
//     (text, as answered, where it does not decode into it).
//   clipboard.writeText(text) -> Promise: the shell puts the text on the clipboard (see
//     page_clipboard.h); it rejects with the shell's error string.
#include "shell/gtk/bridge_script.h"

#include "shell/gtk/page_clipboard.h"
#include "shell/gtk/web_process/channel_message.h"

#include <nlohmann/json.hpp>

namespace shell::gtk {
namespace {

constexpr const char* kBridgeHead = R"js((() => {
  'use strict';
  const origins = )js";

constexpr const char* kBridgeBody = R"js(;
  const channelName = )js";

constexpr const char* kBridgeClipboard = R"js(;
  const clipboardCommand = )js";

constexpr const char* kBridgeClipboardEnd = R"js(;
  const pieceLimit = )js";

constexpr const char* kBridgeApi = R"js(;
  const channel = globalThis[channelName];
  delete globalThis[channelName];
  if (!origins.includes(globalThis.location.origin)) return;
  if (typeof channel !== 'function') return;
  // Commands whose answers may be long texts (a file piece, rows of notes): those come back
  // beside the reply, in memory kept from one call to the next.
  const longAnswers = new Set(['native_file_read', 'plugin:sql|select']);
  // The kept array for text reads (below) is filled again by the next answer, so its bytes are
  // made text before this call returns to the channel.
  const post = (message, piece, longAnswer, into) =>
    new Promise((resolve) => {
      const done = (text, count) =>
        resolve(
          into === textReadBuffer && typeof count === 'number'
            ? { text, pieceText: toBase64.call(into.subarray(0, count)) }
            : { text, count },
        );
      if (into) channel(message, done, piece, longAnswer, into);
      else if (piece || longAnswer) channel(message, done, piece, longAnswer);
      else channel(message, done);
    });

  // Shorter texts cost less as text than the bytes' way. The decoder is taken now, before any
  // page script runs. The buffer is reused up to a usual piece's size: the channel copies the
  // bytes out before it returns.
  const pieceTextMin = 65536;
  const pieceKept = 2097152;
  const setFromBase64 = Uint8Array.prototype.setFromBase64;
  const toBase64 = Uint8Array.prototype.toBase64;
  const byteArrayTag = Object.getOwnPropertyDescriptor(
    Object.getPrototypeOf(Uint8Array.prototype),
    Symbol.toStringTag,
  ).get;
  // A piece the page already holds as bytes goes as they are: no text made only to be decoded.
  const isByteArray = (value) => byteArrayTag.call(value) === 'Uint8Array';
  let pieceBuffer = null;
  // A piece read as text crosses as its bytes into this, and is made text once, here: the page
  // then gets one string for it, not the answer's text and the string parsed out of it.
  let textReadBuffer = null;
  const isPlain = (value) =>
    value !== null &&
    typeof value === 'object' &&
    Object.getPrototypeOf(value) === Object.prototype &&
    !('toJSON' in value);
  // The bytes of `text` where it is the one canonical text of them: a length of whole groups,
  // the standard alphabet, padding only at the end, unused bits zero, nothing skipped (a blank
  // would leave fewer bytes than the length promises). Else null, and the text goes as it is.
  const pieceBytes = (text) => {
    const length = text.length;
    if (typeof setFromBase64 !== 'function' || length < pieceTextMin || length % 4 !== 0)
      return null;
    const padding = text[length - 1] !== '=' ? 0 : text[length - 2] === '=' ? 2 : 1;
    const count = (length / 4) * 3 - padding;
    if (count > pieceLimit) return null;
    let target;
    if (count > pieceKept) target = new Uint8Array(count);
    else target = pieceBuffer ??= new Uint8Array(pieceKept);
    try {
      const { read, written } = setFromBase64.call(target, text, { lastChunkHandling: 'strict' });
      return read === length && written === count ? target.subarray(0, count) : null;
    } catch {
      return null;
    }
  };

  // The answer's piece as bytes in `into`: decoded on its way where the channel could (`count`
  // given), else here from its text; a text that does not decode into it stays as it is.
  const withPieceBytes = (value, into, count) => {
    if (!isPlain(value)) return value;
    if (typeof count === 'number') return { ...value, dataBase64: into.subarray(0, count) };
    const text = value.dataBase64;
    if (typeof text !== 'string' || typeof setFromBase64 !== 'function') return value;
    try {
      const { read, written } = setFromBase64.call(into, text, { lastChunkHandling: 'strict' });
      if (read === text.length) return { ...value, dataBase64: into.subarray(0, written) };
    } catch {
      // Left as text, for the caller to refuse as it refuses any.
    }
    return value;
  };

  const invoke = (command, args = {}, options = undefined) => {
    let message;
    let piece = null;
    try {
      const request = isPlain(args) ? args.request : undefined;
      if (isPlain(request)) {
        const data = request.dataBase64;
        if (isByteArray(data) && data.length <= pieceLimit) piece = data;
        else if (typeof data === 'string') piece = pieceBytes(data);
        // Past the limit as text, so the command answers it as it answers such a text.
        else if (isByteArray(data))
          args = { ...args, request: { ...request, dataBase64: toBase64.call(data) } };
      }
      message = JSON.stringify(
        piece
          ? { cmd: command, args: { ...args, request: { ...request, dataBase64: '' } } }
          : { cmd: command, args },
      );
    } catch (error) {
      return Promise.reject(String(error));
    }
    const longAnswer = longAnswers.has(command);
    const into = longAnswer && isByteArray(options?.into) ? options.into : null;
    const asText = !into && command === 'native_file_read' && typeof toBase64 === 'function';
    if (asText) textReadBuffer ??= new Uint8Array(pieceKept);
    return post(message, piece, longAnswer, asText ? textReadBuffer : into).then(
      ({ text, count, pieceText }) => {
        const answer = JSON.parse(text);
        if (!answer.ok) throw answer.error;
        if (pieceText !== undefined)
          return isPlain(answer.value) ? { ...answer.value, dataBase64: pieceText } : answer.value;
        return into ? withPieceBytes(answer.value, into, count) : answer.value;
      },
      (error) => {
        throw String(error?.message ?? error);
      },
    );
  };

  const listeners = new Map();
  const events = Object.freeze({
    add(event, id, handler) {
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
    },
    remove(event, id) {
      const forEvent = listeners.get(event);
      if (!forEvent) return;
      forEvent.delete(id);
      if (forEvent.size === 0) listeners.delete(event);
    },
    dispatch(event, payload) {
      const forEvent = listeners.get(event);
      if (!forEvent) return;
      for (const [id, handler] of [...forEvent]) {
        try {
          handler({ event, id, payload });
        } catch (error) {
          // One failing listener must not keep the event from the others.
          queueMicrotask(() => {
            throw error;
          });
        }
      }
    },
  });

  // As the browser's writeText takes it: a lone surrogate becomes U+FFFD, which the channel's
  // JSON can carry.
  const clipboard = Object.freeze({
    writeText: (text) =>
      invoke(clipboardCommand, { text: String(text).toWellFormed() }).then(() => undefined),
  });

  Object.defineProperty(globalThis, '__TARNWICK_SHELL__', {
    value: Object.freeze({ invoke, events, clipboard, takesPieceBytes: true }),
    enumerable: false,
    writable: false,
    configurable: false,
  });
)js";

constexpr const char* kPluginHead = R"js(
  try {
    (() => {
)js";

constexpr const char* kPluginTail = R"js(
    })();
  } catch (error) {
    queueMicrotask(() => {
      throw error;
    });
  }
)js";

constexpr const char* kBridgeTail = "})();\n";

} // namespace

std::string bridge_script(const std::vector<std::string>& origins,
                          const std::vector<std::string>& plugin_scripts) {
    std::string script = kBridgeHead;
    script += nlohmann::json(origins).dump();
    script += kBridgeBody;
    script += nlohmann::json(kChannelFunctionName).dump();
    script += kBridgeClipboard;
    script += nlohmann::json(kClipboardWriteCommand).dump();
    script += kBridgeClipboardEnd;
    script += std::to_string(kChannelPieceLimit);
    script += kBridgeApi;
    for (const auto& plugin_script : plugin_scripts) {
        script += kPluginHead;
        script += plugin_script;
        script += kPluginTail;
    }
    script += kBridgeTail;
    return script;
}

} // namespace shell::gtk
