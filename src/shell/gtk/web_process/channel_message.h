// What the web process extension and the UI process agree on for the command channel.
#pragma once

namespace shell::gtk {

// The user message that carries one command's JSON text; its reply carries the answer's text.
// Both are UTF-8 bytes ("ay"): a string ("s") would be checked and copied once more per hop.
inline constexpr const char* kChannelMessageName = "tarnwick:invoke";
// A message whose file piece travels as its bytes: parameters "(ayt)", the text and the byte
// count, and one descriptor (a memory file) holding the bytes from offset 0.
inline constexpr const char* kChannelPieceParameters = "(ayt)";
// The most bytes a piece may carry so: the largest piece a file write takes.
inline constexpr unsigned long long kChannelPieceLimit = 8'388'608;
// The global the extension defines in our main frame and the bridge takes away at once.
inline constexpr const char* kChannelFunctionName = "__tarnwickPost";
// The folder, beside the executable, that holds the extension.
inline constexpr const char* kWebProcessFolder = "web-process";

} // namespace shell::gtk
