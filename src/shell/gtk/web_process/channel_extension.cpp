// Runs inside WebKit's web process. It gives the command channel to exactly one frame of each
// page: the main frame, while it shows one of our origins. The check is made on that frame
// itself when its window object is made, never on the page's top address as the UI process sees
// it, so a child frame (sandboxed, opaque, or of our own origin) never holds the channel.
//
// The channel is one function, globalThis.__tarnwickPost(text, done): it sends `text` to the
// UI process as the user message "tarnwick:invoke" and calls done(answerText) once. The bridge
// script takes it at document start and deletes the global, so page scripts reach it only
// through the bridge. Both texts cross as UTF-8 bytes, each made once and handed on without
// another copy.
//
// A file piece may come as a third argument, its bytes (a Uint8Array), which the bridge gives
// only where they are exactly what the piece's text decodes to. They go beside the text in a
// memory file, so the megabyte crosses as one copy in, one copy out: neither turned into UTF-8
// nor into WebKit's fresh shared memory per message. The memory files are reused once the
// call is answered (the UI process has read them by then), so their pages stay in place.
// A call the bridge marks as answering long text (a fourth argument, true) brings such a file
// too, empty, and a long answer comes back in it the same way. Given a fifth argument too, a
// Uint8Array, a file-read answer's piece is put into it and left out of the text, and done gets
// the byte count as its second argument: the UI process is told the array's room and leaves
// the piece's bytes in the file where they fit, never made into text on either side; an answer
// that still brings the text has it decoded into the array. A text longer than a few pages
// (a commit of a note, say) goes in such a file too, in place of the message's bytes.
#include "common/base64.h"
#include "shell/gtk/page_origin.h"
#include "shell/gtk/web_process/channel_message.h"
#include "shell/gtk/web_process/memory_file.h"

#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string>& page_origins() {
    static std::vector<std::string> origins;
    return origins;
}

constexpr size_t kKeptPieceFiles = 4;
// Memory kept from one call to the next keeps its pages up to this size: a memory file larger
// than this is emptied before reuse, and a longer answer is read into a buffer of its own.
constexpr size_t kKeptBytes = 4 << 20;
// Files that only ever held short texts are kept apart, as many as calls the page runs at once
// (a sync has 64 commits in flight), so that each call does not make and close its own.
constexpr size_t kKeptTextFiles = 64;
constexpr off_t kTextFileBytes = 64 << 10;

struct FreeFiles {
    std::vector<int> pieces; // up to kKeptPieceFiles, each up to kKeptBytes
    std::vector<int> texts;  // up to kKeptTextFiles, each up to kTextFileBytes
};

// Memory files free for the next call; used on the web process's main thread only.
FreeFiles& free_files() {
    static FreeFiles files;
    return files;
}

// A file for `length` bytes, from the kept ones where there is one.
int take_piece_file(size_t length = kKeptBytes) {
    auto& free = free_files();
    auto* first = length <= static_cast<size_t>(kTextFileBytes) ? &free.texts : &free.pieces;
    auto* second = first == &free.texts ? &free.pieces : &free.texts;
    for (auto* files : {first, second}) {
        if (!files->empty()) {
            int fd = files->back();
            files->pop_back();
            return fd;
        }
    }
    return memfd_create("tarnwick-piece", MFD_CLOEXEC);
}

void give_back_piece_file(int fd) {
    if (fd < 0)
        return;
    auto& free = free_files();
    struct stat status {};
    if (fstat(fd, &status) == 0) {
        if (status.st_size <= kTextFileBytes && free.texts.size() < kKeptTextFiles) {
            free.texts.push_back(fd);
            return;
        }
        if (free.pieces.size() < kKeptPieceFiles &&
            (status.st_size <= static_cast<off_t>(kKeptBytes) || ftruncate(fd, 0) == 0)) {
            free.pieces.push_back(fd);
            return;
        }
    }
    close(fd);
}

// Reused for every long answer up to kKeptBytes, so its pages stay in place; the string is made
// from a copy. A longer one (all notes read at once) gets a buffer of its own, let go once the
// page has its text, so it is not held for the life of the process.
std::string& answer_buffer() {
    static std::string buffer;
    return buffer;
}

// The answer's text, in the kept buffer or in `own`; nullopt where it cannot be read.
std::optional<std::string_view> read_answer(int fd, size_t length, std::string& own) {
    if (length > shell::gtk::kChannelAnswerLimit)
        return std::nullopt;
    std::string& buffer = length <= kKeptBytes ? answer_buffer() : own;
    if (buffer.size() < length)
        buffer.resize(length);
    if (!shell::gtk::read_memory_file(fd, buffer.data(), length))
        return std::nullopt;
    return std::string_view(buffer.data(), length);
}

struct PendingCall {
    JSCValue* done; // owned
    int piece_file; // -1 without a piece
    JSCValue* into; // owned; a Uint8Array the answer's piece may be decoded into, or null
};

// A file-read answer as the shell writes it: the piece's text is its first member.
constexpr std::string_view kPieceAnswerHead = R"({"ok":true,"value":{"dataBase64":")";

// Decodes the answer's piece straight into `into` and leaves its text out of the answer, so the
// page gets no 1.4 MB string per piece; the count decoded, or -1 where the answer is not of
// that form or its piece does not fit (the answer then goes whole, as it came).
gint64 lift_piece(std::string_view answer, JSCValue* into, std::string& rest) {
    if (!answer.starts_with(kPieceAnswerHead))
        return -1;
    size_t start = kPieceAnswerHead.size();
    const void* quote = std::memchr(answer.data() + start, '"', answer.size() - start);
    if (!quote)
        return -1;
    size_t end = static_cast<const char*>(quote) - answer.data();
    gsize room = 0;
    auto* target = static_cast<char*>(jsc_value_typed_array_get_data(into, &room));
    auto count = common::base64_decode_strict_to(answer.substr(start, end - start), target, room);
    if (!count)
        return -1;
    rest.assign(answer.substr(0, start));
    rest.append(answer.substr(end));
    return static_cast<gint64>(*count);
}

// The answer's text with the piece's bytes, left in `file`, put back as their text: for an
// array that no longer has room for them when the answer comes (its buffer given away).
GBytes* answer_with_piece_text(GBytes* answer, int file, guint64 count) {
    gsize length = 0;
    auto* data = static_cast<const char*>(g_bytes_get_data(answer, &length));
    std::string_view text(data ? data : "", length);
    if (count > shell::gtk::kChannelPieceLimit || !text.starts_with(kPieceAnswerHead))
        return nullptr;
    std::string piece(count, '\0');
    if (!shell::gtk::read_memory_file(file, piece.data(), count))
        return nullptr;
    std::string whole(text.substr(0, kPieceAnswerHead.size()));
    common::base64_encode_to(whole, piece);
    whole.append(text.substr(kPieceAnswerHead.size()));
    auto* owned = new std::string(std::move(whole));
    return g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer kept) { delete static_cast<std::string*>(kept); },
        owned);
}

void on_answer(GObject* page, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
    JSCValue* callback = call->done;
    int file = call->piece_file;
    JSCValue* into = call->into;
    call.reset();
    WebKitUserMessage* reply =
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, nullptr);
    JSCContext* context = jsc_value_get_context(callback);
    JSCValue* text = nullptr;
    gint64 lifted = -1;
    if (reply) {
        GVariant* parameters = webkit_user_message_get_parameters(reply);
        if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_BYTESTRING)) {
            GBytes* bytes = g_variant_get_data_as_bytes(parameters);
            text = jsc_value_new_string_from_bytes(context, bytes);
            g_bytes_unref(bytes);
        } else if (parameters && file >= 0 && into &&
                   g_variant_is_of_type(
                       parameters, G_VARIANT_TYPE(shell::gtk::kChannelPieceAnswerParameters))) {
            GVariant* child = nullptr;
            guint64 count = 0;
            g_variant_get(parameters, "(@ayt)", &child, &count);
            GBytes* bytes = g_variant_get_data_as_bytes(child);
            g_variant_unref(child);
            gsize room = 0;
            void* target = jsc_value_typed_array_get_data(into, &room);
            if (count <= room && shell::gtk::read_memory_file(file, target, count)) {
                text = jsc_value_new_string_from_bytes(context, bytes);
                lifted = static_cast<gint64>(count);
            } else if (GBytes* whole = answer_with_piece_text(bytes, file, count)) {
                text = jsc_value_new_string_from_bytes(context, whole);
                g_bytes_unref(whole);
            }
            g_bytes_unref(bytes);
        } else if (parameters && file >= 0 &&
                   g_variant_is_of_type(parameters,
                                        G_VARIANT_TYPE(shell::gtk::kChannelFileAnswerParameters))) {
            guint64 length = 0;
            g_variant_get(parameters, "(t)", &length);
            std::string own;
            if (auto read = read_answer(file, length, own)) {
                std::string_view answer = *read;
                std::string rest;
                if (into)
                    lifted = lift_piece(answer, into, rest);
                GBytes* bytes = lifted >= 0 ? g_bytes_new(rest.data(), rest.size())
                                            : g_bytes_new_static(answer.data(), answer.size());
                text = jsc_value_new_string_from_bytes(context, bytes);
                g_bytes_unref(bytes);
            }
        }
    }
    give_back_piece_file(file);
    if (!text)
        text = jsc_value_new_string(context,
                                    R"({"ok":false,"error":"The command channel is closed."})");
    JSCValue* ignored = lifted >= 0
                            ? jsc_value_function_call(callback, JSC_TYPE_VALUE, text, G_TYPE_DOUBLE,
                                                      static_cast<double>(lifted), G_TYPE_NONE)
                            : jsc_value_function_call(callback, JSC_TYPE_VALUE, text, G_TYPE_NONE);
    if (ignored)
        g_object_unref(ignored);
    g_object_unref(text);
    if (into)
        g_object_unref(into);
    if (reply)
        g_object_unref(reply);
    g_object_unref(callback);
}

// `length` bytes written into the call's memory file `file`, which goes beside a message of
// the parameters `make_parameters` gives; nullptr where the bytes cannot be written or the file
// attached, the file then given back (and `file` -1).
template <typename MakeParameters>
WebKitUserMessage* message_with_file(int& file, const void* bytes, size_t length,
                                     MakeParameters make_parameters) {
    GUnixFDList* files = nullptr;
    if (shell::gtk::write_memory_file(file, bytes, length)) {
        files = g_unix_fd_list_new();
        if (g_unix_fd_list_append(files, file, nullptr) < 0)
            g_clear_object(&files);
    }
    if (!files) {
        give_back_piece_file(file);
        file = -1;
        return nullptr;
    }
    WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
        shell::gtk::kChannelMessageName, make_parameters(), files);
    g_object_unref(files);
    return message;
}

// The piece's bytes in a memory file, the message carrying the text and their count; nullptr
// when there is no piece or it cannot go so (the call then fails as a closed channel would).
// Without a piece (`piece` null) the file goes empty, for the answer alone, and with `room` the
// UI process may leave a read's piece there as bytes.
WebKitUserMessage* piece_message(GVariant* text, JSCValue* piece, std::optional<guint32> room,
                                 int& piece_file) {
    gsize length = 0;
    const guint8* bytes = nullptr;
    if (piece)
        bytes = static_cast<const guint8*>(jsc_value_typed_array_get_data(piece, &length));
    if (length > shell::gtk::kChannelPieceLimit)
        return nullptr;
    piece_file = take_piece_file();
    if (piece_file < 0)
        return nullptr;
    return message_with_file(piece_file, bytes, length, [&] {
        return piece  ? g_variant_new("(@ayt)", text, static_cast<guint64>(length))
               : room ? g_variant_new("(@ayu)", text, *room)
                      : g_variant_new("(@ay)", text);
    });
}

// The command's text in a memory file, the message carrying its byte count; nullptr where the
// file cannot be had or written (the text then goes in the message).
WebKitUserMessage* file_text_message(GBytes* text, int& piece_file) {
    gsize length = 0;
    const void* bytes = g_bytes_get_data(text, &length);
    piece_file = take_piece_file(length);
    if (piece_file < 0)
        return nullptr;
    return message_with_file(piece_file, bytes, length,
                             [&] { return g_variant_new("(t)", static_cast<guint64>(length)); });
}

// `page` is held weakly: the function lives in a frame of that page and dies with it.
// (text, done[, piece[, longAnswer]]); missing arguments are none.
void post(GPtrArray* arguments, gpointer page) {
    auto argument = [arguments](guint i) {
        return i < arguments->len ? static_cast<JSCValue*>(g_ptr_array_index(arguments, i))
                                  : nullptr;
    };
    JSCValue* text = argument(0);
    JSCValue* done = argument(1);
    JSCValue* piece = argument(2);
    JSCValue* long_answer = argument(3);
    JSCValue* into = argument(4);
    if (!text || !done || !jsc_value_is_function(done) || !*static_cast<gpointer*>(page))
        return;
    GBytes* bytes = jsc_value_to_string_as_bytes(text);
    if (!bytes)
        return;
    bool has_target = into && jsc_value_is_typed_array(into) &&
                      jsc_value_typed_array_get_type(into) == JSC_TYPED_ARRAY_UINT8;
    auto call = std::make_unique<PendingCall>(PendingCall{
        JSC_VALUE(g_object_ref(done)), -1, has_target ? JSC_VALUE(g_object_ref(into)) : nullptr});
    WebKitUserMessage* message = nullptr;
    bool has_piece = piece && jsc_value_is_typed_array(piece) &&
                     jsc_value_typed_array_get_type(piece) == JSC_TYPED_ARRAY_UINT8;
    bool wants_file =
        long_answer && jsc_value_is_boolean(long_answer) && jsc_value_to_boolean(long_answer);
    // The room is told only for an answer's piece, not beside a piece of the call's own.
    bool tells_room = wants_file && has_target && !has_piece;
    // A long text goes in the call's memory file, which takes a long answer too.
    gsize text_length = g_bytes_get_size(bytes);
    if (!has_piece && !tells_room && text_length >= shell::gtk::kChannelFileTextMin &&
        text_length <= shell::gtk::kChannelFileTextLimit)
        message = file_text_message(bytes, call->piece_file);
    if (!message && !has_piece && !wants_file)
        message = webkit_user_message_new(
            shell::gtk::kChannelMessageName,
            g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE));
    if (!message) {
        std::optional<guint32> room;
        if (tells_room)
            room = static_cast<guint32>(std::min<gsize>(jsc_value_typed_array_get_length(into),
                                                        shell::gtk::kChannelPieceLimit));
        GVariant* parameters =
            g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE));
        message = piece_message(parameters, has_piece ? piece : nullptr, room, call->piece_file);
        g_variant_unref(parameters);
        // Out of descriptors or memory: the call fails as a message the shell cannot read.
        if (!message)
            message = webkit_user_message_new(shell::gtk::kChannelMessageName,
                                              g_variant_new_bytestring(""));
    }
    g_bytes_unref(bytes);
    webkit_web_page_send_message_to_view(WEBKIT_WEB_PAGE(*static_cast<gpointer*>(page)), message,
                                         nullptr, on_answer, call.release());
}

void forget_page(gpointer page) {
    auto* slot = static_cast<gpointer*>(page);
    if (*slot)
        g_object_remove_weak_pointer(G_OBJECT(*slot), slot);
    g_free(slot);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
    if (!webkit_frame_is_main_frame(frame) ||
        !shell::gtk::is_uri_of(webkit_frame_get_uri(frame), page_origins()))
        return;
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    auto* slot = static_cast<gpointer*>(g_malloc(sizeof(gpointer)));
    *slot = page;
    g_object_add_weak_pointer(G_OBJECT(page), slot);
    JSCValue* function =
        jsc_value_new_function_variadic(context, shell::gtk::kChannelFunctionName, G_CALLBACK(post),
                                        slot, forget_page, G_TYPE_NONE);
    JSCValue* global = jsc_context_get_global_object(context);
    jsc_value_object_define_property_data(global, shell::gtk::kChannelFunctionName,
                                          JSC_VALUE_PROPERTY_CONFIGURABLE, function);
    g_object_unref(global);
    g_object_unref(function);
    g_object_unref(context);
}

} // namespace

extern "C" G_MODULE_EXPORT void
webkit_web_extension_initialize_with_user_data(WebKitWebExtension*, const GVariant* data) {
    if (data && g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE_STRING_ARRAY)) {
        gsize count = 0;
        const gchar** origins = g_variant_get_strv(const_cast<GVariant*>(data), &count);
        for (gsize i = 0; i < count; ++i)
            page_origins().emplace_back(origins[i]);
        g_free(origins);
    }
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), nullptr);
}
