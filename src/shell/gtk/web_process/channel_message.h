// What the web process extension and the UI process agree on for the command channel.
#pragma once

namespace shell::gtk {

// The user message that carries one command's JSON text; its reply carries the answer's text.
// Both are UTF-8 bytes ("ay"): a string ("s") would be checked and copied once more per hop.
inline constexpr const char* kChannelMessageName = "tarnwick:invoke";
// A message whose file piece travels as its bytes: parameters "(ayt)", the text and the byte
// count, and one descriptor (a memory file) holding the bytes from offset 0.
inline constexpr const char* kChannelPieceParameters = "(ayt)";
// The same without a piece, "(ay)": the file is there for a long answer only.
inline constexpr const char* kChannelAnswerFileParameters = "(ay)";
// The same, for a call whose page takes a file read's piece as bytes: "(ayu)", the text and the
// room the page's array has for them.
inline constexpr const char* kChannelPieceRoomParameters = "(ayu)";
// A reply whose file read's piece stands in the call's memory file as its bytes, from offset 0,
// its text left empty in the answer: "(ayt)", the answer's text and the piece's byte count.
inline constexpr const char* kChannelPieceAnswerParameters = "(ayt)";
// A reply whose answer's text stands in the call's memory file: "(t)", its byte count.
inline constexpr const char* kChannelFileAnswerParameters = "(t)";
// A message whose command text stands in the call's memory file, from offset 0: "(t)", its
// byte count. Texts from kChannelFileTextMin bytes go so: WebKit sends a message longer than a
// page through shared memory made, mapped and unmapped afresh on both sides, where the memory
// file is kept from call to call. Up to kChannelFileTextLimit; a longer text goes as it did.
inline constexpr const char* kChannelFileTextParameters = "(t)";
inline constexpr unsigned long long kChannelFileTextMin = 3072;
inline constexpr unsigned long long kChannelFileTextLimit = 64ull << 20;
// The most bytes a piece may carry so: the largest piece a file write takes.
inline constexpr unsigned long long kChannelPieceLimit = 8'388'608;
// An answer goes in the file from this length, and up to the limit.
inline constexpr unsigned long long kChannelFileAnswerMin = 65'536;
inline constexpr unsigned long long kChannelAnswerLimit = 64ull << 20;
// The global the extension defines in our main frame and the bridge takes away at once.
inline constexpr const char* kChannelFunctionName = "__tarnwickPost";
// The folder, beside the executable, that holds the extension.
inline constexpr const char* kWebProcessFolder = "web-process";

} // namespace shell::gtk
