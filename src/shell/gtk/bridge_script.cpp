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

constexpr const char* kBridgeApi = R"js(;
  const channel = globalThis[channelName];
  delete globalThis[channelName];
  if (!origins.includes(globalThis.location.origin)) return;
  if (typeof channel !== 'function') return;
  const post = (message) => new Promise((resolve) => channel(message, resolve));

  const invoke = (command, args = {}) => {
    let message;
    try {
      message = JSON.stringify({ cmd: command, args });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return post(message).then(
      (text) => {
        const answer = JSON.parse(text);
        if (answer.ok) return answer.value;
        throw answer.error;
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
    value: Object.freeze({ invoke, events, clipboard }),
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
