// The commands whose whole behaviour on this build is a fixed answer or an error after their
// checks, through the real dispatcher.
#include "dispatch_fixture.h"

#include <vector>

namespace {

using dispatch_testing::DispatchTest;
using dispatch_testing::expect_argument_error;
using dispatch_testing::with_request;
using nlohmann::json;

// The canonical form: lower-case hex digits in hyphenated groups of 8, 4, 4, 4 and 12. Most
// entries of kMalformedIds are this same id with one thing changed.
constexpr const char* kId = "6fa459ea-ee8a-3ca4-894e-db77e160355e";
constexpr const char* kOtherId = "00000000-0000-0000-0000-000000000000"; // nil passes too

// Canonical UUID texts only: the same UUIDs in any other form are refused.
const std::vector<std::string> kMalformedIds = {
    "6FA459EA-EE8A-3CA4-894E-DB77E160355E",
    "6fa459eaee8a3ca4894edb77e160355e",
    "{6fa459ea-ee8a-3ca4-894e-db77e160355e}",
    "urn:uuid:6fa459ea-ee8a-3ca4-894e-db77e160355e",
    "6fa459ea-ee8a-3ca4-894e-db77e160355",
    "",
    "not-a-uuid",
    " 6fa459ea-ee8a-3ca4-894e-db77e160355e",
};

// One expected outcome: ok with the exact JSON text, or the exact rejection, or (argument_error)
// the shell's argument error.
struct Expect {
    std::string command;
    json args;
    // The outcome the responder must report; an argument error is a rejection too, so bad_args
    // sets this to false.
    bool ok;
    std::string text; // ignored for an argument error
    // Last and with a default, so that ok and fails can leave it out.
    bool argument_error = false;
};

Expect ok(std::string command, json args, std::string text) {
    return {std::move(command), std::move(args), true, std::move(text)};
}
Expect fails(std::string command, json args, std::string code) {
    return {std::move(command), std::move(args), false, std::move(code)};
}
// The empty text is there to reach the flag behind it; check does not compare it.
Expect bad_args(std::string command, json args) {
    return {std::move(command), std::move(args), false, "", true};
}

class FixedAnswers : public DispatchTest {
protected:
    // Runs the rows in order, each answered before the next is sent, so a row can rely on the
    // calls before it having finished.
    void check(const std::vector<Expect>& table) {
        for (const auto& e : table) {
            SCOPED_TRACE(e.command + " " + e.args.dump());
            auto reply = call(e.command, e.args);
            EXPECT_EQ(reply->ok, e.ok) << reply->payload;
            // An argument error is checked by its form, which must name request and the command,
            // and not by its whole text. A fault in another argument, such as onEvent, does not
            // fit this table.
            if (e.argument_error)
                expect_argument_error(reply->payload, e.command);
            else
                EXPECT_EQ(reply->payload, e.text);
        }
    }
};

TEST_F(FixedAnswers, SharedFilesListNothingAndConsumeNothing) {
    std::vector<Expect> table;
    // Listing is repeated here and once more after the consume calls, to show that neither listing
    // nor a refused consume changes the answer.
    for (int i = 0; i < 3; ++i)
        table.push_back(ok("native_file_shared_list", json::object(), "[]"));
    for (const auto& id : kMalformedIds)
        table.push_back(fails("native_file_shared_consume", with_request({{"shareId", id}}),
                              "invalid_share_id"));
    // A well-formed id passes the check that stopped the malformed ones, and the call then ends
    // with the unsupported code.
    table.push_back(fails("native_file_shared_consume", with_request({{"shareId", kId}}),
                          "native_recording_unsupported"));
    // A record may also be sent as an array, its fields taken by position: here the single element
    // is the shareId.
    table.push_back(fails("native_file_shared_consume", with_request(json::array({kOtherId})),
                          "native_recording_unsupported"));
    // A number fails in decoding, so this is an argument error and not invalid_share_id.
    table.push_back(bad_args("native_file_shared_consume", with_request({{"shareId", 5}})));
    table.push_back(ok("native_file_shared_list", json::object(), "[]"));
    check(table);
}

TEST_F(FixedAnswers, MarkdownFolderCommandsAnswerUnsupportedAfterDecoding) {
    // Compared as exact text, so the order of the keys counts. It is not alphabetical, which is
    // the order a plain nlohmann::json object would be written in.
    const std::string config =
        R"({"supported":false,"enabled":false,"directory":null,"rootId":null})";
    // The bases build on one another so that a shorter one serves as a faulty request for the next
    // command: read has no expectedHash and fails as a trash request, and trash has no newPath and
    // fails as a rename.
    const json read = {{"rootId", "r"}, {"path", "p"}};
    const json write = {{"rootId", "r"}, {"path", "p"}, {"body", "b"}};
    const json trash = {{"rootId", "r"}, {"path", "p"}, {"expectedHash", "h"}};
    json rename = trash;
    rename["newPath"] = "q";
    // Takes the object by value, so the base it is given stays unchanged for later rows.
    auto plus = [](json object, const char* key, json value) {
        object[key] = std::move(value);
        return object;
    };
    // The config command does not judge its action: an empty one gets the same answer as status,
    // while a missing or null one fails in decoding. expectedVersion may be absent or null, but 5
    // is refused. Empty ids and unknown keys are no obstacle to the scan, which still ends with
    // markdown_unsupported.
    check({
        ok("native_markdown_config", with_request({{"action", "status"}}), config),
        ok("native_markdown_config", with_request({{"action", ""}}), config),
        ok("native_markdown_config", with_request({{"action", "choose"}, {"extra", 1}}), config),
        ok("native_markdown_config", with_request(json::array({"disable"})), config),
        bad_args("native_markdown_config", json::object()),
        bad_args("native_markdown_config", with_request({{"action", nullptr}})),

        fails("native_markdown_scan", with_request({{"rootId", ""}, {"extra", 1}}),
              "markdown_unsupported"),
        fails("native_markdown_read", with_request(read), "markdown_unsupported"),
        fails("native_markdown_read", with_request(plus(read, "expectedVersion", nullptr)),
              "markdown_unsupported"),
        bad_args("native_markdown_read", with_request(plus(read, "expectedVersion", 5))),
        fails("native_markdown_write", with_request(write), "markdown_unsupported"),
        fails("native_markdown_write", with_request(json::array({"r", "p", "b", nullptr})),
              "markdown_unsupported"),
        // The array form needs every element, the optional one too.
        bad_args("native_markdown_write", with_request(json::array({"r", "p", "b"}))),
        fails("native_markdown_trash", with_request(trash), "markdown_unsupported"),
        bad_args("native_markdown_trash", with_request(read)),
        fails("native_markdown_rename", with_request(rename), "markdown_unsupported"),
        bad_args("native_markdown_rename", with_request(trash)),
        fails("native_markdown_reveal_note", with_request({{"noteId", ""}}),
              "markdown_unsupported"),
        bad_args("native_markdown_reveal_note", json::object()),
    });
}

TEST_F(FixedAnswers, DefaultHandlerAndOpenWithAnswerAsThisBuildAllows) {
    // One answer for both set and status: asking to become the default handler is no error, it
    // just reports that this is unsupported.
    const std::string handler = R"({"isDefault":false,"supported":false})";
    // Actions are matched exactly, so Set and status with a trailing space are refused by the
    // body. Ticket ids are read more freely than share ids: the braced upper-case form and the urn
    // form both count as UUIDs. As no ticket is queued, any readable id gets the expired code, the
    // same as for a ticket that has run out, while nope and the empty text are invalid.
    check({
        ok("native_markdown_default_handler", with_request({{"action", "set"}}), handler),
        ok("native_markdown_default_handler", with_request({{"action", "status"}}), handler),
        fails("native_markdown_default_handler", with_request({{"action", "Set"}}),
              "markdown_invalid_action"),
        fails("native_markdown_default_handler", with_request({{"action", ""}}),
              "markdown_invalid_action"),
        fails("native_markdown_default_handler", with_request({{"action", "status "}}),
              "markdown_invalid_action"),
        ok("native_markdown_open_peek", json::object(), "[]"),
        ok("native_markdown_open_peek", with_request(5), "[]"),
        fails("native_markdown_open_read", with_request({{"ticketId", "nope"}}),
              "markdown_open_ticket_invalid"),
        fails("native_markdown_open_read", with_request({{"ticketId", ""}}),
              "markdown_open_ticket_invalid"),
        fails("native_markdown_open_read", with_request({{"ticketId", kId}}),
              "markdown_open_ticket_expired"),
        fails("native_markdown_open_read",
              with_request({{"ticketId", "{6FA459EA-EE8A-3CA4-894E-DB77E160355E}"}}),
              "markdown_open_ticket_expired"),
        fails("native_markdown_open_read",
              with_request({{"ticketId", "urn:uuid:6fa459ea-ee8a-3ca4-894e-db77e160355e"}}),
              "markdown_open_ticket_expired"),
        bad_args("native_markdown_open_read", with_request({{"ticketId", 1}})),
    });
}

TEST_F(FixedAnswers, AppUpdateAnswersByTheCallingWindowOnly) {
    // The action is decoded but not judged, so an empty or made-up one gets the same answer as
    // check. The last request is the array form, with null standing in for the optional fields at
    // its end.
    for (const json& request :
         {json{{"action", "check"}}, json{{"action", ""}}, json{{"action", "whatever"}},
          json{{"action", "setIntent"}, {"version", "1.2.0"}, {"intent", nullptr}},
          json::array({"install", "1.0.0", nullptr, nullptr})}) {
        EXPECT_EQ(rejection("native_app_update", with_request(request)), "update_unsupported");
        // The same request from another window gets another code, so the window is looked at
        // before the command reports itself unsupported.
        EXPECT_EQ(rejection("native_app_update", with_request(request), "aux"),
                  "update_window_denied");
    }
    // The action is required even though its content does not matter.
    expect_argument_error(rejection("native_app_update", with_request({{"version", "1"}})),
                          "native_app_update");
    // The version may be left out, but when present it must be text: 1.2.0 in quotes passes above,
    // the number 1 does not.
    expect_argument_error(
        rejection("native_app_update", with_request({{"action", "check"}, {"version", 1}})),
        "native_app_update");
}

TEST_F(FixedAnswers, RecorderCommandsCheckTheirIdsThenAnswerUnsupported) {
    const std::string unsupported = "native_recording_unsupported";
    // Takes json rather than a string, so that rows can pass a value of any type as the id.
    auto recording = [](json id) { return with_request({{"recordingId", std::move(id)}}); };
    auto started = [](json id, json shortcut) {
        return with_request({{"recordingId", std::move(id)}, {"shortcutRequestId", shortcut}});
    };
    // For the recording start the whole request may be absent or null, but one that is present
    // needs its recordingId. When both ids are bad the recording id is reported, so it is checked
    // first. As an array, one element is accepted, while none or three are refused. The photo
    // discard uses a single code for both of its ids, whichever is wrong.
    std::vector<Expect> table = {
        fails("native_recording_start", json::object(), unsupported),
        fails("native_recording_start", with_request(nullptr), unsupported),
        fails("native_recording_start", recording(kOtherId), unsupported),
        fails("native_recording_start", with_request(json::array({kId})), unsupported),
        fails("native_recording_start", started(kId, nullptr), unsupported),
        fails("native_recording_start", started(kId, kOtherId), unsupported),
        fails("native_recording_start", started(kId, ""), "recording_shortcut_expired"),
        fails("native_recording_start", started(kId, "A"), "recording_shortcut_expired"),
        fails("native_recording_start", started("bad", "bad"), "invalid_recording_id"),
        bad_args("native_recording_start", with_request(json::object())),
        bad_args("native_recording_start", started(kId, 5)),
        bad_args("native_recording_start", with_request(json::array())),
        bad_args("native_recording_start", with_request(json::array({kId, nullptr, nullptr}))),
        bad_args("native_recording_cancel", json::object()),
        bad_args("native_recording_discard", with_request(nullptr)),
        bad_args("native_recording_photo_discard", with_request({{"recordingId", kId}})),
        fails("native_recording_photo_discard",
              with_request({{"recordingId", kId}, {"photoId", kOtherId}}), unsupported),
        fails("native_recording_photo_discard",
              with_request({{"recordingId", kId}, {"photoId", "p"}}), "invalid_recording_photo"),
        fails("native_recording_photo_discard",
              with_request({{"recordingId", "r"}, {"photoId", kId}}), "invalid_recording_photo"),
        fails("native_recording_shortcut_ack", with_request(nullptr), unsupported),
        fails("native_recording_shortcut_ack", with_request({{"requestId", kId}}), unsupported),
        bad_args("native_recording_shortcut_ack", json::object()),
    };
    // These take no request, so the text ignored, which is no valid recording id, is not looked at
    // and the answer stays the same.
    for (const std::string command :
         {"native_recording_pause", "native_recording_resume", "native_recording_stop",
          "native_recording_status", "native_recording_list", "native_recording_shortcut_peek"}) {
        table.push_back(fails(command, json::object(), unsupported));
        table.push_back(fails(command, recording("ignored"), unsupported));
    }
    // The shortcut request id of these is decoded, never tested.
    for (const std::string command :
         {"native_recording_cancel", "native_recording_discard", "native_recording_photos",
          "native_recording_photo_pick", "native_recording_photo_capture"}) {
        table.push_back(fails(command, recording(kId), unsupported));
        table.push_back(fails(command, started(kId, "{not canonical}"), unsupported));
        // Although its text is not tested, the shortcut id is still decoded, so a number in its
        // place is an argument error.
        table.push_back(bad_args(command, started(kId, 5)));
        // With the eight malformed ids and the three rows above, each of these five commands gets
        // 11 rows, 55 in all.
        for (const auto& id : kMalformedIds)
            table.push_back(fails(command, recording(id), "invalid_recording_id"));
    }
    for (const auto& id : kMalformedIds) {
        table.push_back(fails("native_recording_start", recording(id), "invalid_recording_id"));
        // The recording id is valid here, so the photo id alone causes the refusal.
        table.push_back(fails("native_recording_photo_discard",
                              with_request({{"recordingId", kId}, {"photoId", id}}),
                              "invalid_recording_photo"));
    }
    check(table);
}

} // namespace
