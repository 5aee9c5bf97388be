/*
 * Sends calls by name through the app's dispatcher and checks how they are routed, decoded,
 * refused or answered. Most tests use the fixture's call, rejection and answer, which send one
 * call and run the loop until its answer is in; two build calls with make_call, to see what
 * happens before the loop runs and with many calls in flight. Much of what is pinned down is an
 * order: arguments are decoded first, then the window is checked, then the body runs, and the
 * error text shows which stage stopped a call. gtest makes a new fixture for each test, so no app
 * or loop is shared between tests.
 */
#include "dispatch_fixture.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using dispatch_testing::DispatchTest;
using dispatch_testing::expect_argument_error;
using dispatch_testing::Reply;
using dispatch_testing::with_request;
using nlohmann::json;

// The sweep below sends each of these with an empty argument object. A new command needs its name
// here, a higher count in the sweep's first assertion, and an entry in kWithoutRequest as well if
// it answers without a request.
const std::vector<std::string> kAllCommands = {
    "native_save_queued_note",
    "native_commit_note_sync",
    "native_pairing_import_config",
    "native_file_pick",
    "native_folder_pick",
    "native_file_create",
    "native_file_write",
    "native_file_read",
    "native_file_finish",
    "native_file_stat",
    "native_file_export",
    "native_file_discard",
    "native_file_prune_cache",
    "native_image_save",
    "native_drop_peek",
    "native_drop_import",
    "native_file_shared_list",
    "native_file_shared_consume",
    "native_upload_enqueue",
    "native_upload_list",
    "native_upload_pause",
    "native_upload_resume",
    "native_upload_cancel",
    "native_upload_ack",
    "native_upload_set_scope",
    "native_download_enqueue",
    "native_download_list",
    "native_download_pause",
    "native_download_resume",
    "native_download_cancel",
    "native_download_ack",
    "native_download_set_scope",
    "native_recording_start",
    "native_recording_pause",
    "native_recording_resume",
    "native_recording_stop",
    "native_recording_status",
    "native_recording_list",
    "native_recording_cancel",
    "native_recording_discard",
    "native_recording_photos",
    "native_recording_photo_pick",
    "native_recording_photo_capture",
    "native_recording_photo_discard",
    "native_recording_shortcut_peek",
    "native_recording_shortcut_ack",
    "native_recording_sources_add",
    "native_recording_sources_list",
    "native_recording_sources_scan",
    "native_recording_sources_import",
    "native_recording_sources_remove",
    "native_markdown_config",
    "native_markdown_scan",
    "native_markdown_read",
    "native_markdown_write",
    "native_markdown_trash",
    "native_markdown_rename",
    "native_markdown_reveal_note",
    "native_markdown_default_handler",
    "native_markdown_open_peek",
    "native_markdown_open_read",
    "native_app_update",
};

// The commands that answer without a request: those that read none, and the recording start,
// whose request is optional.
const std::vector<std::string> kWithoutRequest = {
    "native_file_pick",
    "native_folder_pick",
    "native_drop_peek",
    "native_file_shared_list",
    "native_upload_list",
    "native_download_list",
    "native_recording_stop",
    "native_recording_pause",
    "native_recording_resume",
    "native_recording_status",
    "native_recording_list",
    "native_recording_shortcut_peek",
    "native_recording_sources_list",
    "native_markdown_open_peek",
    "native_recording_start",
};

// A name not found in the list counts as needing a request, so forgetting to list a command makes
// the sweep demand an argument error from it.
bool takes_no_request(const std::string& name) {
    return std::find(kWithoutRequest.begin(), kWithoutRequest.end(), name) != kWithoutRequest.end();
}

TEST_F(DispatchTest, EveryCommandIsReachedByItsExactNameAndAnsweredOnce) {
    // Stops the sweep when the table has gained or lost an entry, so that a change to the list has
    // to be made on purpose.
    ASSERT_EQ(kAllCommands.size(), 62u);
    for (const auto& name : kAllCommands) {
        SCOPED_TRACE(name);
        auto reply = call(name);
        // Being reached is proved by exclusion: whatever the command answers, success or error, it
        // must not be the shell's text for an unknown name.
        EXPECT_NE(reply->payload, shell::command_not_found_text(name));
        // Without a request every command with one stops at its arguments, before its body.
        if (!takes_no_request(name))
            expect_argument_error(reply->payload, name);
    }
    // Give any stray second answer time to arrive.
    loop_.run_until([] { return false; }, std::chrono::milliseconds(50));
}

TEST_F(DispatchTest, NamesThatDifferInAnyWayAreTheShellsNotFound) {
    // Near misses of real names: a space before or after, other letter case, one letter less or
    // more, a newline, a bare prefix, nothing at all and a plugin prefix. The name with an
    // embedded NUL is built with its length, 16 letters plus NUL plus x making 18, since a plain
    // literal would end at the NUL and turn into the valid name.
    for (const std::string& name : std::vector<std::string>{
             "native_file_pick ", "Native_file_pick", "NATIVE_FILE_PICK", " native_file_pick",
             "native_file_pic", "native_file_picks", "native_file_pick\n",
             "native_markdown_open_peek2", "native_", "", std::string("native_file_pick\0x", 18),
             "plugin:native|native_file_pick"}) {
        SCOPED_TRACE(name);
        auto text = rejection(name);
        EXPECT_EQ(text, shell::command_not_found_text(name));
        // The shell's text must also not look like a program code, which would be a single
        // lower-case word, alone or followed by a colon.
        EXPECT_FALSE(std::regex_search(text, std::regex("^[a-z0-9_]+(:|$)"))) << text;
    }
}

TEST_F(DispatchTest, OnlyTheOpenPeekAnswersBeforeTheDispatcherReturns) {
    auto peek = std::make_shared<Reply>();
    auto listed = std::make_shared<Reply>();
    // The calls are built by hand and given straight to the dispatcher, because the fixture's call
    // would run the loop and hide whether an answer came before or after the dispatcher returned.
    auto peek_call = make_call("native_markdown_open_peek", json::object(), "main", peek);
    auto list_call = make_call("native_file_shared_list", json::object(), "main", listed);

    EXPECT_TRUE(lib::command_dispatcher(app_->handle(), peek_call));
    // The loop has not run since the call was made, so a count of 1 here means the answer was
    // given inside the dispatcher.
    EXPECT_EQ(peek->answers.load(), 1);
    EXPECT_TRUE(peek->ok);
    EXPECT_EQ(peek->payload, "[]");

    EXPECT_TRUE(lib::command_dispatcher(app_->handle(), list_call));
    // A task answers through the event loop, so nothing can have arrived yet.
    EXPECT_EQ(listed->answers.load(), 0);
    // ASSERT, because the payload may be read only after the answer has arrived.
    ASSERT_TRUE(loop_.run_until([&] { return listed->answers.load() > 0; }));
    EXPECT_EQ(listed->payload, "[]");

    auto unknown = make_call("native_nothing", json::object(), "main", std::make_shared<Reply>());
    // The result tells whether the name was recognised, not whether the command has finished: the
    // list call above returned true with its answer still to come.
    EXPECT_FALSE(lib::command_dispatcher(app_->handle(), unknown));
}

TEST_F(DispatchTest, CallsSentTogetherAreEachAnsweredExactlyOnce) {
    // reply stands last so that the brace lists below can leave it out; it starts as null and is
    // filled in after the switch, before anything is sent.
    struct Sent {
        std::string name;
        json args;
        std::string label;
        std::shared_ptr<Reply> reply;
    };
    std::vector<Sent> sent;
    const std::string id = "6fa459ea-ee8a-3ca4-894e-db77e160355e";
    // 400 calls in five kinds make 80 of each, interleaved so that immediate answers, loop answers
    // and argument errors overlap.
    for (int i = 0; i < 400; ++i) {
        switch (i % 5) {
        case 0:
            sent.push_back({"native_file_shared_list", json::object(), "main"});
            break;
        case 1:
            sent.push_back({"native_markdown_open_peek", json::object(), "main"});
            break;
        case 2:
            // The id is well formed, so the call gets past the id check and ends with the
            // unsupported code.
            sent.push_back(
                {"native_recording_cancel", with_request({{"recordingId", id}}), "main"});
            break;
        case 3:
            // The index is 3, 8, 13 and so on, odd and even in turn: 3 is sent from main, 8 from
            // aux. The check at the end uses the same parity to choose the expected code.
            sent.push_back(
                {"native_app_update", with_request({{"action", "check"}}), i % 2 ? "main" : "aux"});
            break;
        case 4:
            // The unknown key x makes decoding fail, which puts argument errors in the mix
            // although the dropId is well formed.
            sent.push_back(
                {"native_drop_import", with_request({{"dropId", id}, {"x", 1}}), "main"});
            break;
        }
        sent.back().reply = std::make_shared<Reply>();
    }
    // All calls go out before the loop is run for any of them. Name and arguments are copied, not
    // moved, because the name is needed again for the trace below.
    for (auto& s : sent)
        app_->invoke(make_call(s.name, s.args, s.label, s.reply));
    // Done when no reply is still at zero. A failure ends the test here, as the checks below read
    // payloads that would not have been written yet.
    ASSERT_TRUE(loop_.run_until([&] {
        for (auto& s : sent)
            if (s.reply->answers.load() == 0)
                return false;
        return true;
    }));
    // A condition that is never true keeps the loop running for the full 50 ms, so a late second
    // answer would raise a count to 2 and fail the check for exactly 1.
    loop_.run_until([] { return false; }, std::chrono::milliseconds(50));
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(sent[i].name + " #" + std::to_string(i));
        EXPECT_EQ(sent[i].reply->answers.load(), 1);
        // The calls were stored in the order they were made, so the same i % 5 gives back the kind
        // of each one.
        switch (i % 5) {
        case 0:
        case 1:
            EXPECT_EQ(sent[i].reply->payload, "[]");
            break;
        case 2:
            EXPECT_EQ(sent[i].reply->payload, "native_recording_unsupported");
            break;
        case 3:
            EXPECT_EQ(sent[i].reply->payload,
                      i % 2 ? "update_unsupported" : "update_window_denied");
            break;
        case 4:
            expect_argument_error(sent[i].reply->payload, "native_drop_import");
            break;
        }
    }
}

TEST_F(DispatchTest, ArgumentsThatCannotBeTakenStopTheCallBeforeItsBody) {
    struct Case {
        std::string command;
        json args;
        // Looked for anywhere in the error text, after the shell's prefix has been checked. It
        // ties the failure to the intended cause, so that a row cannot pass on some other argument
        // error.
        std::string names; // a part the fault must name
    };
    const std::string id = "6fa459ea-ee8a-3ca4-894e-db77e160355e";
    // A missing request and a null one are different faults: an empty argument object reports
    // missing, while {"request":null} is a value of the wrong type and names the record. Arguments
    // that are no object at all, such as a raw string or an array, get a third text. The offset
    // rows show that 1.0 is refused although it is a whole number, and so is -1.
    for (const Case& c : std::vector<Case>{
             // The body would answer "invalid_share_id": it must not run.
             {"native_file_shared_consume", json::object(), "missing"},
             {"native_file_shared_consume", with_request(nullptr), "`ShareRequest`"},
             {"native_file_shared_consume", with_request("x"), "`ShareRequest`"},
             {"native_file_shared_consume", with_request(5), "`ShareRequest`"},
             {"native_file_shared_consume", with_request(json::object()), "`shareId`"},
             {"native_file_shared_consume", json("raw bytes"), "not a JSON object"},
             {"native_file_shared_consume", json::array({"x"}), "not a JSON object"},
             // The seven records that refuse unknown keys do so before the window check.
             {"native_drop_import", with_request({{"dropId", id}, {"extra", 1}}), "`extra`"},
             {"native_markdown_open_read", with_request({{"ticketId", id}, {"extra", 1}}),
              "`extra`"},
             {"native_markdown_default_handler", with_request({{"action", "set"}, {"extra", 1}}),
              "`extra`"},
             {"native_markdown_reveal_note", with_request({{"noteId", "n"}, {"extra", 1}}),
              "`extra`"},
             {"native_app_update", with_request({{"action", "check"}, {"extra", 1}}), "`extra`"},
             {"native_markdown_rename",
              with_request({{"rootId", "r"},
                            {"path", "p"},
                            {"expectedHash", "h"},
                            {"newPath", "n"},
                            {"extra", 1}}),
              "`extra`"},
             {"native_pairing_import_config",
              with_request({{"sessionId", "s"},
                            {"serverUrl", "u"},
                            {"serverToken", "t"},
                            {"vaultKey", "k"},
                            {"extra", 1}}),
              "`extra`"},
             {"native_file_read", with_request({{"handle", id}, {"offset", 1.0}, {"length", 1}}),
              "`offset`"},
             {"native_file_read", with_request({{"handle", id}, {"offset", -1}, {"length", 1}}),
              "`offset`"},
             {"native_recording_shortcut_ack", json::object(), "missing"},
             {"native_upload_enqueue", json::object(), "missing"},
         }) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        auto text = rejection(c.command, c.args);
        expect_argument_error(text, c.command);
        EXPECT_NE(text.find(c.names), std::string::npos) << text;
    }
}

TEST_F(DispatchTest, RecordsThatIgnoreUnknownKeysAndUntypedRequestsReachTheirBodies) {
    // The body's own code is the proof that decoding let the extra key through: x is no valid
    // share id, and that is found out after decoding.
    EXPECT_EQ(
        rejection("native_file_shared_consume", with_request({{"shareId", "x"}, {"extra", 1}})),
        "invalid_share_id");
    // Any value, null included, is handed to the untyped commands.
    for (const json& value : {json(nullptr), json(5), json::object(), json::array()}) {
        // Null counts as a request here. The same command with no request key at all is an
        // argument error, as the test above shows.
        EXPECT_EQ(rejection("native_recording_shortcut_ack", with_request(value)),
                  "native_recording_unsupported");
        // This app has no file cache set up, so the queue body stops at the store root.
        EXPECT_EQ(rejection("native_upload_enqueue", with_request(value)),
                  "native_file_lock_failed");
    }
    // Commands without a request do not read the argument object at all.
    for (const json& args : {with_request(5), json{{"x", 1}}, json("raw"), json(nullptr)})
        EXPECT_EQ(answer("native_file_shared_list", args), "[]");
}

TEST_F(DispatchTest, ArgumentErrorsNeverEchoASecret) {
    // Both values contain the word SECRET, so one search of the error text covers the token and
    // the key together.
    const std::string token = "SECRET-TOKEN-0123456789";
    const std::string key = "twk1.SECRET-VAULT-KEY";
    // Each request is wrong in a way that brings a secret close to the fault: beside a field of
    // the wrong type, inside the wrong type itself, next to a missing field, under an unknown key,
    // in an array with one element too many or a wrong element, or as the whole request.
    for (const json& request : std::vector<json>{
             {{"sessionId", "s"}, {"serverUrl", "u"}, {"serverToken", token}, {"vaultKey", 7}},
             {{"sessionId", "s"},
              {"serverUrl", "u"},
              {"serverToken", json::array({token})},
              {"vaultKey", key}},
             {{"sessionId", 1}, {"serverUrl", "u"}, {"serverToken", token}, {"vaultKey", key}},
             {{"serverToken", token}, {"vaultKey", key}},
             {{"sessionId", "s"},
              {"serverUrl", "u"},
              {"serverToken", token},
              {"vaultKey", key},
              {"zzz", key}},
             json::array({"s", "u", token, key, token}),
             json::array({"s", "u", token, json::object({{"k", key}})}),
             json(key),
         }) {
        auto text = rejection("native_pairing_import_config", with_request(request));
        expect_argument_error(text, "native_pairing_import_config");
        EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    }
}

TEST_F(DispatchTest, MainOnlyCommandsRefuseOtherWindowsAndChangeNothing) {
    struct Case {
        std::string command;
        json args;
        std::string code;
    };
    const std::string id = "6fa459ea-ee8a-3ca4-894e-db77e160355e";
    // The label is compared exactly: another letter case, a trailing space and an empty label are
    // all refused like an unrelated window.
    for (const std::string label : {"aux", "Main", "main ", ""}) {
        // The arguments decode, so the calls get as far as the window check. The action invalid
        // would earn markdown_invalid_action from the main window; getting the window code instead
        // shows that the window is checked before the action.
        for (const Case& c : std::vector<Case>{
                 {"native_app_update", with_request({{"action", "check"}}), "update_window_denied"},
                 {"native_drop_peek", json::object(), "drop_window_not_allowed"},
                 {"native_drop_import", with_request({{"dropId", id}}), "drop_window_not_allowed"},
                 {"native_folder_pick", json::object(), "drop_window_not_allowed"},
                 {"native_markdown_open_peek", json::object(), "markdown_open_window_not_allowed"},
                 {"native_markdown_open_read", with_request({{"ticketId", id}}),
                  "markdown_open_window_not_allowed"},
                 {"native_markdown_default_handler", with_request({{"action", "invalid"}}),
                  "markdown_open_window_not_allowed"},
             }) {
            // The quotes keep the trailing space and the empty label visible in a failure message.
            SCOPED_TRACE(c.command + " from '" + label + "'");
            EXPECT_EQ(rejection(c.command, c.args, label), c.code);
        }
    }

    // An expired ticket stays queued: a refused peek or read does not even prune.
    ASSERT_TRUE(open_state()->with_queue([&](markdown_open::OpenTicketQueue& queue) {
        // Put straight into the queue, already past its expiry, so any pruning by the refused
        // calls below would show as a missing ticket.
        queue.push_back({.ticket_id = id, .created_at = 1, .expires_at = 2});
        return true;
    }));
    // The returned texts are not needed, since rejection itself checks that the call failed.
    rejection("native_markdown_open_peek", json::object(), "aux");
    rejection("native_markdown_open_read", with_request({{"ticketId", id}}), "aux");
    // The size is read from the queue itself rather than through a peek from main, so the count
    // does not depend on what a permitted peek does to expired tickets.
    auto queued = open_state()->with_queue(
        [](markdown_open::OpenTicketQueue& queue) { return queue.size(); });
    ASSERT_TRUE(queued.has_value());
    EXPECT_EQ(*queued, 1u);
}

TEST_F(DispatchTest, TheUpdateCommandTakesAnOptionalEventChannelAndSendsNothing) {
    const json request = {{"action", "download"}, {"version", "1.0.0"}};
    // Both a null channel and one with an id get through decoding, so the call ends with the
    // command's own code.
    for (const json& channel : {json(nullptr), json{{"channelId", 3}}}) {
        json args = with_request(request);
        // The channel sits beside request in the argument object, not inside it.
        args["onEvent"] = channel;
        EXPECT_EQ(rejection("native_app_update", args), "update_unsupported");
    }
    // A number, a text, a negative id and an object without an id. These go out from aux, where a
    // decoded call would get update_window_denied, so an argument error naming onEvent shows that
    // the channel too is decoded before the window check.
    for (const json& channel : {json(5), json("ch"), json{{"channelId", -1}}, json::object()}) {
        json args = with_request(request);
        args["onEvent"] = channel;
        expect_argument_error(rejection("native_app_update", args, "aux"), "native_app_update",
                              "onEvent");
    }
    // Arguments come before the window check.
    expect_argument_error(rejection("native_app_update", json::object(), "aux"),
                          "native_app_update");
    // A request that is present but lacks its action is stopped at the same stage as one that is
    // absent.
    expect_argument_error(rejection("native_app_update", with_request(json::object()), "aux"),
                          "native_app_update");
}

} // namespace
