// The program's command table. Every row names one command, what it takes from the argument
// object and its body; a body answers a value or the error string the page receives. A body
// that a later piece of work provides answers not_built_yet() until then: each such row is one
// line to swap.
//
// Arguments are taken in the task, before the body: a missing `request`, or one that does not
// decode into the command's record, is the shell's argument error and the body never runs.
// Commands without a request do not read the argument object at all.
#include "lib/command_dispatcher.h"

#include "image_export/image_export.h"
#include "lib/requests/records.h"
#include "markdown_open/open_commands.h"
#include "markdown_store/markdown_commands.h"
#include "native_media/drop_commands.h"
#include "native_media/file_commands.h"
#include "native_media/pick_commands.h"
#include "native_media/queue_commands.h"
#include "native_media/shared_files.h"
#include "native_media/source_commands.h"
#include "note_store/note_store.h"
#include "pairing_store/pairing_store.h"
#include "recording_sources/recorder_commands.h"
#include "update_state/update_command.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace lib {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using Answer = common::Result<ordered_json>;

// The working view of one command call. It owns nothing: both references must outlive it, which
// holds because run_command builds it on the stack and drops it once the answer is given.
struct Call {
    shell::AppHandle& app;
    shell::Invocation& invocation; // owned by the call's task; its request may be moved out

    // Bodies learn the calling window from here rather than from the arguments, so a page cannot
    // name another window as the caller.
    const shell::Caller& caller() const { return invocation.caller; }
};

// What a command takes besides the application handle and the calling window.
struct NoRequest {};
// For commands whose receiver interprets the request itself. The key must be present, but its
// content is not examined here.
struct AnyRequest {
    json value; // handed over unchanged, null included
};
// Lets a body tell "no request" from a request with contents; a request that is present but
// malformed is still an error.
template <typename Record> struct OptionalRequest {
    std::optional<Record> value; // absent and null are none
};
// The one argument set that reads a second key, "onEvent", besides "request".
struct UpdateArguments {
    requests::UpdateRequest request;
    std::optional<update_state::EventChannel> on_event;
};
// A write whose piece may have crossed as bytes: then they are the piece, and its text is empty.
struct PieceWriteArguments {
    requests::native_media::WriteRequest request;
    std::optional<std::string> piece;
};
// A read whose piece the caller may take as bytes in its call's memory file.
struct PieceReadArguments {
    requests::native_media::ReadRequest request;
    // Shared with the invocation, so the answer object stays alive while the body works through a
    // plain pointer to it.
    std::shared_ptr<shell::PieceAnswer> into;
};

// Names the argument and the command; the fault names fields and kinds, never values, so the
// text cannot carry the vault key or the token back to the page. Never starts with a code.
std::string argument_error(const Call& call, std::string_view key, const std::string& fault) {
    // A stat call without its request yields: invalid args `request` for command
    // `native_file_stat`: the key is missing.
    return "invalid args `" + std::string(key) + "` for command `" + call.invocation.command +
           "`: " + fault;
}

// Finds the "request" value and returns a pointer into the invocation's own arguments, so that
// callers can move from it. The pointer is null only when the key is absent and not required; a
// JSON null that is present comes back as a normal pointer, and each caller decides what it means.
common::Result<json*> request_value(Call& call, bool required) {
    json& args = call.invocation.args;
    // Checked even when the request is optional: an array or a string as arguments is an error,
    // not an absent request.
    if (!args.is_object())
        return common::make_error(
            argument_error(call, "request", "the arguments are not a JSON object"));
    auto found = args.find("request");
    if (found == args.end()) {
        if (!required)
            return static_cast<json*>(nullptr);
        return common::make_error(argument_error(call, "request", "the key is missing"));
    }
    return &*found;
}

// The request is decoded from the call's own arguments, its strings moved out of them.
template <typename Record> common::Result<Record> take(Call& call, std::type_identity<Record>) {
    TRY_ASSIGN(json * value, request_value(call, true));
    // Afterwards the value in the arguments is moved from, so a call's request can be taken only
    // once.
    auto record = requests::decode<Record>(std::move(*value));
    if (!record)
        return common::make_error(argument_error(call, "request", record.error()));
    return std::move(record).value();
}

// Chosen over the general template because its tag is more specialised. The tag parameter carries
// no data; it only lets the argument type select the matching take().
template <typename Record>
common::Result<OptionalRequest<Record>> take(Call& call,
                                             std::type_identity<OptionalRequest<Record>>) {
    TRY_ASSIGN(json * value, request_value(call, false));
    // Both forms of "none" have to be caught before decoding: the pointer may be null, and a JSON
    // null is no record.
    if (!value || value->is_null())
        return OptionalRequest<Record>{};
    auto record = requests::decode<Record>(std::move(*value));
    if (!record)
        return common::make_error(argument_error(call, "request", record.error()));
    return OptionalRequest<Record>{std::move(record).value()};
}

// Leaves the arguments untouched, so even malformed ones cannot make such a command fail.
common::Result<NoRequest> take(Call&, std::type_identity<NoRequest>) {
    return NoRequest{};
}

// Moved, not copied: copying a deeply nested value recurses as deep as it is nested.
common::Result<AnyRequest> take(Call& call, std::type_identity<AnyRequest>) {
    // A missing key still fails here, while a JSON null passes and reaches the body as it is.
    TRY_ASSIGN(auto value, request_value(call, true));
    return AnyRequest{std::move(*value)};
}

// An event channel crosses the command channel as {"channelId": <unsigned integer>}.
std::optional<update_state::EventChannel> event_channel(const json& value) {
    // Exactly one key is accepted, so an object with anything beside channelId is no channel.
    if (!value.is_object() || value.size() != 1)
        return std::nullopt;
    auto id = value.find("channelId");
    // A floating-point number such as 1.0 is refused even though its value is whole.
    if (id == value.end() || !id->is_number_integer())
        return std::nullopt;
    // Unsigned values are read first, because ids above the signed 64-bit range would turn
    // negative when read as int64_t: 18446744073709551615 would come out as -1.
    if (id->is_number_unsigned())
        return update_state::EventChannel{id->get<uint64_t>()};
    // The library can also hold a non-negative number as signed. 5 stored that way is accepted
    // here, -1 is not.
    auto signed_id = id->get<int64_t>();
    if (signed_id < 0)
        return std::nullopt;
    return update_state::EventChannel{static_cast<uint64_t>(signed_id)};
}

common::Result<UpdateArguments> take(Call& call, std::type_identity<UpdateArguments>) {
    // Delegates to the general template, so a bad request is reported before the channel is looked
    // at.
    TRY_ASSIGN(auto request, take(call, std::type_identity<requests::UpdateRequest>{}));
    UpdateArguments arguments{std::move(request), std::nullopt};
    // Only the value under "request" was moved out; the arguments object and its other keys are
    // still intact.
    const json& args = call.invocation.args;
    auto channel = args.find("onEvent");
    // Without a channel the update runs with an empty on_event. A channel that is present but
    // malformed fails below instead of being ignored.
    if (channel == args.end() || channel->is_null())
        return arguments;
    arguments.on_event = event_channel(*channel);
    if (!arguments.on_event)
        return common::make_error(argument_error(call, "onEvent", "expected an event channel"));
    return arguments;
}

common::Result<PieceReadArguments> take(Call& call, std::type_identity<PieceReadArguments>) {
    TRY_ASSIGN(auto request, take(call, std::type_identity<requests::native_media::ReadRequest>{}));
    // Copies the shared pointer, so the invocation keeps its share. It may be empty, and the body
    // then gets a null pointer.
    return PieceReadArguments{std::move(request), call.invocation.piece_answer};
}

common::Result<PieceWriteArguments> take(Call& call, std::type_identity<PieceWriteArguments>) {
    TRY_ASSIGN(auto request,
               take(call, std::type_identity<requests::native_media::WriteRequest>{}));
    // The bytes leave the invocation here. This works because the command wrapper does not call
    // put_back_file_piece for this argument type.
    return PieceWriteArguments{std::move(request), std::move(call.invocation.piece)};
}

// Where a body runs: handed to the task runner, or directly inside the dispatcher call on the
// event loop. The second suits only short work, since the loop waits for it.
enum class Runs { as_task, on_event_loop };

using Runner = Answer (*)(Call&);

// One table row. It holds only a view of a literal and a plain function pointer, which lets the
// whole table be a compile-time constant.
struct Command {
    std::string_view name;
    Runner run;
    Runs runs;
};

// `Body` is a lambda without captures: (Call&, Arguments) -> Answer.
template <typename Arguments, typename Body>
constexpr Command command(std::string_view name, Body, Runs runs = Runs::as_task) {
    // The body parameter is unnamed because only its type is used. A lambda without captures can
    // be created anew from its type, so the wrapper needs no captures either and converts to the
    // plain Runner pointer; a body with captures would not compile.
    return {name,
            [](Call& call) -> Answer {
                // Has to come before take(), which reads the request. The piece write is left out
                // so that its take() can collect the separate bytes itself.
                if constexpr (!std::is_same_v<Arguments, PieceWriteArguments>)
                    shell::put_back_file_piece(call.invocation);
                // On failure this returns the argument error as the command's answer, so a body
                // can count on decoded arguments.
                TRY_ASSIGN(Arguments arguments, take(call, std::type_identity<Arguments>{}));
                return Body{}(call, std::move(arguments));
            },
            runs};
}

// The body of a command that a later piece of work builds.
Answer not_built_yet() {
    return common::make_error("native_operation_failed: not built yet");
}

// Turns a yes or no into a bare JSON true or false and passes an error on unchanged.
Answer boolean_answer(common::Result<bool> result) {
    if (!result)
        return common::make_error(result.error());
    return ordered_json(result.value());
}

using namespace requests;
namespace md = ::markdown_store;
namespace mo = ::markdown_open;
namespace rs = ::recording_sources;
namespace nm = ::native_media;
namespace up = ::update_state;

// Lookup goes by name, so the order of rows is free. Each row's template argument picks the take()
// overload and must match the second parameter of its lambda. If two rows shared a name, the first
// would win.
constexpr std::array kCommands{
    // Note store and sync.
    command<SaveRequest>("native_save_queued_note",
                         [](Call& c, SaveRequest r) {
                             // The store gets the record by reference to this local parameter,
                             // which lives until the body returns.
                             return boolean_answer(note_store::save_queued_note(c.app, r));
                         }),
    command<SyncCommitRequest>("native_commit_note_sync",
                               [](Call& c, SyncCommitRequest r) {
                                   return boolean_answer(note_store::commit_note_sync(c.app, r));
                               }),

    // Pairing import.
    command<ImportRequest>("native_pairing_import_config",
                           [](Call& c, ImportRequest r) {
                               return boolean_answer(
                                   pairing_store::import_pairing_config(c.app, r));
                           }),

    // Native file cache, pickers and drop ingest.
    command<NoRequest>("native_file_pick",
                       [](Call& c, NoRequest) { return nm::native_file_pick(c.app); }),
    command<NoRequest>(
        "native_folder_pick",
        [](Call& c, NoRequest) { return nm::native_folder_pick(c.app, c.caller().window_label); }),
    command<CreateRequest>(
        "native_file_create",
        [](Call& c, CreateRequest r) { return nm::native_file_create(c.app, std::move(r)); }),
    command<PieceWriteArguments>("native_file_write",
                                 [](Call& c, PieceWriteArguments a) {
                                     // Request and bytes travel separately to the end; when the
                                     // piece holds a value, it stands in for the text in the
                                     // request.
                                     return nm::native_file_write(c.app, std::move(a.request),
                                                                  std::move(a.piece));
                                 }),
    command<PieceReadArguments>("native_file_read",
                                [](Call& c, PieceReadArguments a) {
                                    // The raw pointer is valid for the whole call because the
                                    // parameter keeps its shared pointer until the body returns.
                                    return nm::native_file_read(c.app, std::move(a.request),
                                                                a.into.get());
                                }),
    command<HandleRequest>(
        "native_file_finish",
        [](Call& c, HandleRequest r) { return nm::native_file_finish(c.app, std::move(r)); }),
    command<HandleRequest>(
        "native_file_stat",
        [](Call& c, HandleRequest r) { return nm::native_file_stat(c.app, std::move(r)); }),
    command<HandleRequest>(
        "native_file_export",
        [](Call& c, HandleRequest r) { return nm::native_file_export(c.app, std::move(r)); }),
    command<HandleRequest>(
        "native_file_discard",
        [](Call& c, HandleRequest r) { return nm::native_file_discard(c.app, std::move(r)); }),
    command<PruneRequest>(
        "native_file_prune_cache",
        [](Call& c, PruneRequest r) { return nm::native_file_prune_cache(c.app, std::move(r)); }),
    command<HandleRequest>("native_image_save",
                           [](Call& c, HandleRequest r) {
                               // Uses the same record as the file commands above: the handle names
                               // a cache file staged earlier.
                               return image_export::native_image_save(c.app, std::move(r));
                           }),
    command<NoRequest>(
        "native_drop_peek",
        [](Call& c, NoRequest) { return nm::native_drop_peek(c.app, c.caller().window_label); }),
    command<DropRequest>("native_drop_import",
                         [](Call& c, DropRequest r) {
                             // Only the id comes from the page. The window label is the caller's
                             // own, the same one native_drop_peek uses.
                             return nm::native_drop_import(c.app, c.caller().window_label,
                                                           std::move(r.drop_id));
                         }),
    command<NoRequest>("native_file_shared_list",
                       [](Call& c, NoRequest) { return nm::native_file_shared_list(c.app); }),
    command<ShareRequest>("native_file_shared_consume",
                          [](Call& c, ShareRequest r) {
                              return nm::native_file_shared_consume(c.app, std::move(r));
                          }),

    // Relay transfer queues: each hands its untyped request to its queue with an operation name.
    command<AnyRequest>("native_upload_enqueue",
                        [](Call& c, AnyRequest r) {
                            // The operation name, not the command name, is what the queue
                            // receives, so the two strings in a row must be kept in step by hand.
                            // The request goes on undecoded; only its presence has been checked.
                            return nm::dispatch_upload_command(c.app, "enqueueUpload",
                                                               std::move(r.value));
                        }),
    command<NoRequest>("native_upload_list",
                       [](Call& c, NoRequest) {
                           // Listing needs nothing from the page, so an empty object fills the
                           // place of the request.
                           return nm::dispatch_upload_command(c.app, "listUploads", json::object());
                       }),
    command<AnyRequest>("native_upload_pause",
                        [](Call& c, AnyRequest r) {
                            return nm::dispatch_upload_command(c.app, "pauseUpload",
                                                               std::move(r.value));
                        }),
    command<AnyRequest>("native_upload_resume",
                        [](Call& c, AnyRequest r) {
                            return nm::dispatch_upload_command(c.app, "resumeUpload",
                                                               std::move(r.value));
                        }),
    command<AnyRequest>("native_upload_cancel",
                        [](Call& c, AnyRequest r) {
                            return nm::dispatch_upload_command(c.app, "cancelUpload",
                                                               std::move(r.value));
                        }),
    command<AnyRequest>("native_upload_ack",
                        [](Call& c, AnyRequest r) {
                            // The short "ack" of the command name becomes the long form in the
                            // operation name; the download row does the same.
                            return nm::dispatch_upload_command(c.app, "acknowledgeUpload",
                                                               std::move(r.value));
                        }),
    command<AnyRequest>("native_upload_set_scope",
                        [](Call& c, AnyRequest r) {
                            return nm::dispatch_upload_command(c.app, "setUploadScope",
                                                               std::move(r.value));
                        }),
    command<AnyRequest>("native_download_enqueue",
                        [](Call& c, AnyRequest r) {
                            // The download rows mirror the upload rows one for one but go to the
                            // other dispatch function, with Download in place of Upload in each
                            // operation name.
                            return nm::dispatch_download_command(c.app, "enqueueDownload",
                                                                 std::move(r.value));
                        }),
    command<NoRequest>("native_download_list",
                       [](Call& c, NoRequest) {
                           // As with uploads, an empty object stands for the request that this
                           // command does not take.
                           return nm::dispatch_download_command(c.app, "listDownloads",
                                                                json::object());
                       }),
    command<AnyRequest>("native_download_pause",
                        [](Call& c, AnyRequest r) {
                            return nm::dispatch_download_command(c.app, "pauseDownload",
                                                                 std::move(r.value));
                        }),
    command<AnyRequest>("native_download_resume",
                        [](Call& c, AnyRequest r) {
                            return nm::dispatch_download_command(c.app, "resumeDownload",
                                                                 std::move(r.value));
                        }),
    command<AnyRequest>("native_download_cancel",
                        [](Call& c, AnyRequest r) {
                            return nm::dispatch_download_command(c.app, "cancelDownload",
                                                                 std::move(r.value));
                        }),
    command<AnyRequest>("native_download_ack",
                        [](Call& c, AnyRequest r) {
                            return nm::dispatch_download_command(c.app, "acknowledgeDownload",
                                                                 std::move(r.value));
                        }),
    command<AnyRequest>("native_download_set_scope",
                        [](Call& c, AnyRequest r) {
                            return nm::dispatch_download_command(c.app, "setDownloadScope",
                                                                 std::move(r.value));
                        }),

    // Recorder, photos and shortcuts, through the media bridge.
    command<OptionalRequest<RecordingRequest>>("native_recording_start",
                                               [](Call& c, OptionalRequest<RecordingRequest> r) {
                                                   // An absent or null request arrives as an empty
                                                   // optional, so recording can start without one.
                                                   return rs::native_recording_start(
                                                       c.app, std::move(r.value));
                                               }),
    command<NoRequest>("native_recording_pause",
                       [](Call& c, NoRequest) { return rs::native_recording_pause(c.app); }),
    command<NoRequest>("native_recording_resume",
                       [](Call& c, NoRequest) { return rs::native_recording_resume(c.app); }),
    command<NoRequest>("native_recording_stop",
                       [](Call& c, NoRequest) { return rs::native_recording_stop(c.app); }),
    command<NoRequest>("native_recording_status",
                       [](Call& c, NoRequest) { return rs::native_recording_status(c.app); }),
    command<NoRequest>("native_recording_list",
                       [](Call& c, NoRequest) { return rs::native_recording_list(c.app); }),
    command<RecordingRequest>("native_recording_cancel",
                              [](Call& c, RecordingRequest r) {
                                  // Unlike the start command, this one and the discard and photo
                                  // commands below insist on a request: without it the call ends
                                  // in an argument error.
                                  return rs::native_recording_cancel(c.app, std::move(r));
                              }),
    command<RecordingRequest>("native_recording_discard",
                              [](Call& c, RecordingRequest r) {
                                  return rs::native_recording_discard(c.app, std::move(r));
                              }),
    command<RecordingRequest>("native_recording_photos",
                              [](Call& c, RecordingRequest r) {
                                  return rs::native_recording_photos(c.app, std::move(r));
                              }),
    command<RecordingRequest>("native_recording_photo_pick",
                              [](Call& c, RecordingRequest r) {
                                  return rs::native_recording_photo_pick(c.app, std::move(r));
                              }),
    command<RecordingRequest>("native_recording_photo_capture",
                              [](Call& c, RecordingRequest r) {
                                  return rs::native_recording_photo_capture(c.app, std::move(r));
                              }),
    command<PhotoRequest>("native_recording_photo_discard",
                          [](Call& c, PhotoRequest r) {
                              // Takes a record of its own, while the photo commands above share
                              // the recording's record.
                              return rs::native_recording_photo_discard(c.app, std::move(r));
                          }),
    command<NoRequest>(
        "native_recording_shortcut_peek",
        [](Call& c, NoRequest) { return rs::native_recording_shortcut_peek(c.app); }),
    command<AnyRequest>("native_recording_shortcut_ack",
                        [](Call& c, AnyRequest r) {
                            // The value is passed on as raw JSON, so checking its shape is left to
                            // the callee.
                            return rs::native_recording_shortcut_ack(c.app, std::move(r.value));
                        }),

    // Recording sources.
    command<SourceAddRequest>("native_recording_sources_add",
                              [](Call& c, SourceAddRequest r) {
                                  // The source commands are called through nm, unlike the recorder
                                  // commands above, which go through rs.
                                  return nm::native_recording_sources_add(c.app, std::move(r));
                              }),
    command<NoRequest>("native_recording_sources_list",
                       [](Call& c, NoRequest) { return nm::native_recording_sources_list(c.app); }),
    command<SourceRequest>("native_recording_sources_scan",
                           [](Call& c, SourceRequest r) {
                               // Scan and remove take the same record; add and import have their
                               // own.
                               return nm::native_recording_sources_scan(c.app, std::move(r));
                           }),
    command<SourceImportRequest>("native_recording_sources_import",
                                 [](Call& c, SourceImportRequest r) {
                                     return nm::native_recording_sources_import(c.app,
                                                                                std::move(r));
                                 }),
    command<SourceRequest>("native_recording_sources_remove",
                           [](Call& c, SourceRequest r) {
                               return nm::native_recording_sources_remove(c.app, std::move(r));
                           }),

    // Markdown folder, open-with tickets and update.
    command<ConfigRequest>(
        "native_markdown_config",
        [](Call& c, ConfigRequest r) { return md::native_markdown_config(c.app, std::move(r)); }),
    command<RootRequest>(
        "native_markdown_scan",
        [](Call& c, RootRequest r) { return md::native_markdown_scan(c.app, std::move(r)); }),
    command<requests::markdown_store::ReadRequest>("native_markdown_read",
                                                   [](Call& c,
                                                      requests::markdown_store::ReadRequest r) {
                                                       // The record is spelled out in full because the
                                                       // native media requests have a ReadRequest too, and
                                                       // the short name would not say which is meant.
                                                       return md::native_markdown_read(
                                                           c.app, std::move(r));
                                                   }),
    command<requests::markdown_store::WriteRequest>("native_markdown_write",
                                                    [](Call& c,
                                                       requests::markdown_store::WriteRequest r) {
                                                        // Qualified for the same reason as the read:
                                                        // WriteRequest exists in both request namespaces.
                                                        return md::native_markdown_write(
                                                            c.app, std::move(r));
                                                    }),
    command<TrashRequest>(
        "native_markdown_trash",
        [](Call& c, TrashRequest r) { return md::native_markdown_trash(c.app, std::move(r)); }),
    command<RenameRequest>(
        "native_markdown_rename",
        [](Call& c, RenameRequest r) { return md::native_markdown_rename(c.app, std::move(r)); }),
    command<RevealNoteRequest>("native_markdown_reveal_note",
                               [](Call& c, RevealNoteRequest r) {
                                   return md::native_markdown_reveal_note(c.app, std::move(r));
                               }),
    command<DefaultHandlerRequest>("native_markdown_default_handler",
                                   [](Call& c, DefaultHandlerRequest r) {
                                       // Receives the whole caller rather than just its window
                                       // label, as do the open and update commands below.
                                       return mo::native_markdown_default_handler(c.app, c.caller(),
                                                                                  std::move(r));
                                   }),
    command<NoRequest>(
        "native_markdown_open_peek",
        [](Call& c, NoRequest) { return mo::native_markdown_open_peek(c.app, c.caller()); },
        Runs::on_event_loop),
    command<OpenRequest>("native_markdown_open_read",
                         [](Call& c, OpenRequest r) {
                             // Runs as a task, unlike the peek before it, which is the one row
                             // marked for the event loop.
                             return mo::native_markdown_open_read(c.app, c.caller(), std::move(r));
                         }),
    command<UpdateArguments>("native_app_update",
                             [](Call& c, UpdateArguments a) {
                                 // The channel is passed as an optional, so the update has to work
                                 // without a listener.
                                 return up::native_app_update(c.app, c.caller(),
                                                              std::move(a.request), a.on_event);
                             }),
};
// Adding or removing a row must change this number too, which keeps a row from vanishing unnoticed
// in a merge. It does not catch two rows with the same name.
static_assert(kCommands.size() == 62);

const Command* find_command(std::string_view name) {
    // A linear scan with an exact, case-sensitive match. The result points into the constant
    // table, so it stays valid for the whole run and a task can hold on to it.
    auto found = std::find_if(kCommands.begin(), kCommands.end(),
                              [name](const Command& command) { return command.name == name; });
    return found == kCommands.end() ? nullptr : &*found;
}

// The one boundary of the command channel: whatever a body throws ends here as a coded error.
void run_command(const Command& command, shell::AppHandle& app, shell::Invocation& invocation) {
    // Refers to the responder held by the invocation, which outlives this function, so it is
    // usable in the handlers below whatever the body moved out of the arguments.
    shell::Responder& responder = *invocation.responder;
    try {
        Call call{app, invocation};
        Answer answer = command.run(call);
        // Argument errors and errors from the body take the same way out: the text goes to the
        // page as it is, without the prefix added to exceptions.
        if (!answer)
            return responder.reject(answer.error());
        // An ordered_json keeps its keys in insertion order, so the page sees the fields as the
        // body wrote them.
        responder.resolve_ordered(std::move(answer).value());
    } catch (const std::exception& error) {
        // The code comes first and the detail after the colon, so the page can recognise the
        // failure by its prefix.
        responder.reject(std::string("native_operation_failed: ") + error.what());
    } catch (...) {
        // Something thrown that is no std::exception has no text to offer, so the code stands
        // alone. Letting it through would carry it into the task runner or the event loop.
        responder.reject("native_operation_failed");
    }
}

} // namespace

// Routes one invocation to its row. False means the name is unknown and nothing was touched, so
// the caller still has the invocation and owes the answer. True means the answer goes through the
// responder, now or later from a task; the invocation may then be moved from and must not be used
// again.
bool command_dispatcher(shell::AppHandle& app, shell::Invocation& invocation) {
    const Command* command = find_command(invocation.command);
    if (!command)
        return false;
    if (command->runs == Runs::on_event_loop) {
        // The marked body relies on the loop thread. The check disappears when NDEBUG is defined,
        // so callers have to keep to the rule themselves.
        assert(app.main_loop().on_loop_thread());
        run_command(*command, app, invocation);
        return true;
    }
    // Taken before the move below. If spawn throws, the invocation has already gone into the
    // lambda, and without this copy there would be no way left to answer the page.
    auto responder = invocation.responder;
    try {
        // The task owns the invocation, since the caller's object may be gone by the time it runs.
        // The application handle is held by reference and must outlive the task. The lambda is
        // mutable because run_command moves parts out of the invocation.
        app.tasks().spawn([&app, command, invocation = std::move(invocation)]() mutable {
            run_command(*command, app, invocation);
        });
    } catch (const std::exception& error) {
        // Covers only a failure to start the task. What a body throws is caught in run_command,
        // inside the task.
        responder->reject(std::string("native_operation_failed: ") + error.what());
    }
    // Also reached after a failed spawn: the rejection was the answer, and returning false would
    // wrongly report the command as unknown.
    return true;
}

} // namespace lib
