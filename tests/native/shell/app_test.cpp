/*
 * Drives the shell from message text to answer: parsing a command message, building an app from
 * plugins and a command handler, checking grants, and writing the reply through a responder. Calls
 * are made against a TestLoop, and callbacks write into local Answer records, which must stay
 * alive until the loop has delivered the answer. For the quicker paths over long strings, the JSON
 * library itself is the reference: the same text or value goes through both, and trees, output and
 * error texts must agree. The remaining cases cover the nesting bound, file pieces carried as
 * bytes, event delivery and answers from worker threads.
 */
#include "common/base64.h"
#include "shell/app.h"
#include "support/test_loop.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

using testing_support::TestLoop;

// Records what a responder's callback received. The done flag tells a refusal from an answer that
// has not come yet, since ok is false in both cases.
struct Answer {
    bool done = false;
    bool ok = false;
    std::string payload;
};

// Grants the operations to the window "main" alone, so a call labelled otherwise has no grant.
// Operations are written as "plugin|operation", for example "app|version".
shell::AppContext context_with_grant(std::set<std::string> operations) {
    shell::AppContext context;
    context.package.version = "0.9.14";
    context.package.bundle_identifier = "app.tarnwick.test";
    context.grants.push_back({.window_label = "main", .operations = std::move(operations)});
    return context;
}

// The callback keeps a reference to the answer, so the Answer must outlive the responder, which
// also calls back when it is dropped unanswered.
shell::Invocation make_call(TestLoop& loop, Answer& answer, std::string name,
                            std::string label = "main") {
    return {.command = std::move(name),
            .args = nlohmann::json::object(),
            .caller = {.window_label = std::move(label)},
            .responder =
                std::make_shared<shell::Responder>(loop, [&answer](bool ok, std::string payload) {
                    answer = {.done = true, .ok = ok, .payload = std::move(payload)};
                })};
}

TEST(ShellBuild, SetsUpPluginsInRegistrationOrderAndStopsAtTheFirstFailure) {
    TestLoop loop;
    auto context = context_with_grant({});
    std::vector<std::string> order;
    auto step = [&order](std::string name, bool ok) {
        return shell::Plugin{
            .name = name, .setup = [&order, name, ok](shell::AppHandle&) -> common::Result<void> {
                // Recorded before the outcome is decided, so a failing plugin shows up in the
                // order as well.
                order.push_back(name);
                if (!ok)
                    return common::make_error("disk says no");
                return {};
            }};
    };
    shell::Builder builder;
    builder.plugin(step("first", true)).plugin(step("second", false)).plugin(step("third", true));
    auto app = builder.build(context, loop);
    ASSERT_FALSE(app.has_value());
    EXPECT_EQ(app.error(), "plugin second failed to initialize: disk says no");
    // "second" is listed because its set-up ran and failed; "third" is absent because the build
    // ended there.
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
}

TEST(ShellBuild, StatesRegisteredDuringSetUpAreVisibleToCommands) {
    TestLoop loop;
    auto context = context_with_grant({});
    struct Counter {
        int value = 41;
    };
    shell::Builder builder;
    builder
        .plugin({.name = "counter",
                 .setup = [](shell::AppHandle& app) -> common::Result<void> {
                     // State is filed under its type: the handler below asks for Counter and gets
                     // this same object.
                     app.state().manage(std::make_shared<Counter>());
                     return {};
                 }})
        .invoke_handler([](shell::AppHandle& app, shell::Invocation& call) {
            // Returning false says the name is not this handler's, which leaves the shell to
            // refuse the call. Returning true promises that the responder has been or will be
            // answered.
            if (call.command != "native_count")
                return false;
            // 41 from the managed state plus 1 gives the 42 expected below, so the answer can't
            // come from a fresh zero or a constant.
            call.responder->resolve(app.state().try_get<Counter>()->value + 1);
            return true;
        });
    auto app = builder.build(context, loop);
    ASSERT_TRUE(app.has_value());
    Answer answer;
    app.value()->invoke(make_call(loop, answer, "native_count"));
    ASSERT_TRUE(loop.run_until([&] { return answer.done; }));
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.payload, "42");
}

TEST(ShellInvoke, RefusesUnknownNamesAndUngrantedPluginOperationsWithShellTexts) {
    TestLoop loop;
    // Only app|version is granted, so process|restart below exists as a command and still has to
    // be refused.
    auto context = context_with_grant({"app|version"});
    shell::Builder builder;
    builder
        .plugin({.name = "process",
                 .commands = {{"restart",
                               [](shell::AppHandle&, shell::Invocation& call) {
                                   call.responder->resolve(true);
                               }}}})
        .invoke_handler([](shell::AppHandle&, shell::Invocation& call) {
            if (call.command != "native_known")
                return false;
            call.responder->resolve(nullptr);
            return true;
        });
    auto app = builder.build(context, loop);
    ASSERT_TRUE(app.has_value());

    // A shell text must never look like a program code ("code" or "code: detail").
    const std::regex program_code("^[a-z_]+(:|$)");
    struct Case {
        std::string name;
        std::string label;
    };
    // Names match exactly: a trailing space or a capital letter makes an unknown command. The
    // plugin cases cover a command without a grant, a window without a grant, an unknown
    // operation, an unknown plugin and a name with no operation part.
    for (const Case& c : std::vector<Case>{{"native_nope", "main"},
                                           {"native_known ", "main"},
                                           {"Native_known", "main"},
                                           {"plugin:process|restart", "main"},
                                           {"plugin:app|version", "other"},
                                           {"plugin:app|nothing", "main"},
                                           {"plugin:nothing|version", "main"},
                                           {"plugin:app", "main"}}) {
        Answer answer;
        app.value()->invoke(make_call(loop, answer, c.name, c.label));
        ASSERT_TRUE(loop.run_until([&] { return answer.done; })) << c.name;
        EXPECT_FALSE(answer.ok) << c.name;
        EXPECT_FALSE(std::regex_search(answer.payload, program_code)) << answer.payload;
        // The refusal repeats the name as it was sent, odd spacing and case included.
        EXPECT_NE(answer.payload.find(c.name), std::string::npos) << answer.payload;
    }

    Answer version;
    app.value()->invoke(make_call(loop, version, "plugin:app|version"));
    ASSERT_TRUE(loop.run_until([&] { return version.done; }));
    EXPECT_TRUE(version.ok);
    // Payloads are JSON text, so a string answer arrives with its quotes.
    EXPECT_EQ(version.payload, "\"0.9.14\"");
}

// Wraps the inner text in that many arrays: nested(2) gives [[1]].
std::string nested(size_t depth, const std::string& inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(CommandMessage, MessagesNestedPastTheBoundAreRefusedBeforeParsingOnEveryRoute) {
    const std::string refusal = "The command message nests deeper than " +
                                std::to_string(shell::kMaxMessageDepth) + " levels.";
    // Each route's argument at the depth a hostile page sent (and a deep object for good measure).
    const std::string deep = nested(100000);
    // The same depth built from objects, so that braces are shown to count like brackets. Each
    // round opens one level, and the 100000 closing braces match them.
    std::string deep_object;
    for (int i = 0; i < 100000; ++i)
        deep_object += "{\"a\":";
    deep_object += "1" + std::string(100000, '}');
    for (
        const std::string& text : {
            R"({"cmd":"plugin:event|emit","args":{"event":"e","payload":)" + deep + "}}",
            R"({"cmd":"plugin:event|emit","args":{"event":"e","payload":)" + deep_object + "}}",
            R"({"cmd":"plugin:sql|select","args":{"db":"sqlite:tarnwick-client.db","query":"SELECT 1","values":)" +
                deep + "}}",
            R"({"cmd":"native_save_queued_note","args":{"request":{"note":)" + deep + "}}}",
            // Unclosed, or not JSON at all: still measured, still refused.
            R"({"cmd":"plugin:event|emit","args":{"payload":)" + std::string(100000, '['),
        }) {
        auto parsed = shell::parse_command_message(text);
        ASSERT_FALSE(parsed.has_value()) << text.substr(0, 60);
        // The texts differ in command and even in validity, yet the error is the same one, which
        // shows that depth is measured before the parser can complain.
        EXPECT_EQ(parsed.error(), refusal);
    }

    // The message object itself is one level, its args a second.
    auto at_bound = shell::parse_command_message(
        R"({"cmd":"plugin:event|emit","args":{"event":"e","payload":)" +
        nested(shell::kMaxMessageDepth - 2) + "}}");
    ASSERT_TRUE(at_bound.has_value()) << at_bound.error();
    // With the two outer levels this makes kMaxMessageDepth + 1, the smallest depth that must be
    // refused.
    auto past_bound = shell::parse_command_message(
        R"({"cmd":"plugin:event|emit","args":{"event":"e","payload":)" +
        nested(shell::kMaxMessageDepth - 1) + "}}");
    EXPECT_FALSE(past_bound.has_value());

    // Brackets inside strings, escaped quotes included, are text.
    std::string in_string = "\"\\\"" + std::string(100000, '[') + "\"";
    auto text_only = shell::parse_command_message(
        R"({"cmd":"plugin:event|emit","args":{"event":"e","payload":)" + in_string + "}}");
    ASSERT_TRUE(text_only.has_value()) << text_only.error();
    // The escaped quote reads as one character, and with the 100000 brackets that makes 100001.
    EXPECT_EQ(text_only.value().args["payload"].get<std::string>().size(), 100001u);
}

TEST(CommandMessage, AMessageThatIsNotACommandIsRefusedWithTheShellsText) {
    const std::string malformed = "The command message is not valid.";
    for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
             {"plugin:app|version", malformed},
             {"[]", malformed},
             {R"({"args":{}})", malformed},
             {R"({"cmd":42,"args":{}})", malformed},
             {R"({"cmd":"plugin:app|version","args":"\ud800"})", malformed},
             {R"({"cmd":"plugin:app|version","args":[1]})",
              "The arguments of the command plugin:app|version must be an object."},
         }) {
        auto parsed = shell::parse_command_message(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_EQ(parsed.error(), error) << text;
    }
    auto plain = shell::parse_command_message(R"({"cmd":"plugin:app|version"})");
    ASSERT_TRUE(plain.has_value());
    // Leaving args out is allowed and reads as an empty object, so commands can look up members
    // without checking for null first.
    EXPECT_EQ(plain.value().args, nlohmann::json::object());
}

// Long strings (a file piece as base64) take a quicker road through the parser and the writer;
// the trees and texts must be the library's own, whatever the strings hold.
TEST(CommandMessage, LongStringsReadAndWriteAsTheLibraryReadsAndWritesThem) {
    // 5000 is a multiple of 4, so this is also valid base64; it stands for the 3750 bytes named as
    // byteLength further down.
    const std::string plain(5000, 'A');
    const std::string message_head = R"({"cmd":"native_file_write","args":{"request":)";
    // The requests mix several long strings, a long key, a repeated key where the later value
    // wins, escapes, whole and cut UTF-8, a raw control character, and texts that end too soon or
    // run on. The broken ones matter as much as the good ones: a quicker path must not accept what
    // the library refuses.
    for (const std::string& request : std::vector<std::string>{
             R"({"handle":"h","offset":0,"dataBase64":")" + plain + "\"}",
             R"({"a":")" + plain + R"(","b":"x\"y","c":[")" + plain + "B\",{\"" + plain + R"(":")" +
                 plain + "C\"}]}",
             R"({"a":")" + plain + R"(","a":"later"})",
             R"({"a":")" + plain + "\\n" + plain + "\"}",
             R"({"a":")" + plain + "\\u00e9\"}",
             "{\"a\":\"" + plain + "\xc3\xa9\"}",
             "{\"a\":\"" + plain + "\xc3\"}",
             "{\"a\":\"" + plain + "\x01\"}",
             R"({"a":")" + plain + R"(",)",
             R"({"a":")" + plain,
             R"({"a":")" + plain + R"("} trailing)",
         }) {
        const std::string text = message_head + request + "}}";
        // With exceptions turned off, a failed parse gives a discarded value, which serves as the
        // expected refusal.
        auto expected = nlohmann::json::parse(text, nullptr, false);
        auto parsed = shell::parse_command_message(text);
        ASSERT_EQ(parsed.has_value(), !expected.is_discarded()) << request.substr(0, 80);
        if (parsed.has_value())
            EXPECT_EQ(parsed.value().args, expected["args"]) << request.substr(0, 80);
    }

    TestLoop loop;
    // Broken UTF-8 stands in the long string itself, in a short one before it and in a long one
    // after it. Output may already have been started when the bad byte is met, and none of it may
    // leak into the answer.
    for (const nlohmann::ordered_json& value : std::vector<nlohmann::ordered_json>{
             {{"dataBase64", plain}, {"byteLength", 3750}, {"eof", false}},
             {{"z", plain + "\"\\\n\x7f\xc3\xa9"}, {"a", plain}, {"n", nullptr}, {"l", {1, "x"}}},
             {{"bad", plain + "\xc3"}},
             {{"first", "x\xc3"}, {"dataBase64", plain}},
             {{"dataBase64", plain}, {"later", plain + "\xc3"}, {"more", plain}},
             {{"n", 1}, {"dataBase64", plain}, {"again", plain}, {"eof", true}},
         }) {
        Answer answer;
        shell::Responder responder(loop, [&answer](bool ok, std::string payload) {
            answer = {.done = true, .ok = ok, .payload = std::move(payload)};
        });
        // Passed as an lvalue, so the value stays intact for the second responder and for the
        // expected dump. The answer is read without turning the loop, so the test relies on a call
        // from this thread being delivered at once.
        responder.resolve_ordered(value);
        // Given away, the value's long string may become the answer's buffer: the same text.
        Answer moved;
        shell::Responder giving(loop, [&moved](bool ok, std::string payload) {
            moved = {.done = true, .ok = ok, .payload = std::move(payload)};
        });
        giving.resolve_ordered(nlohmann::ordered_json(value));
        EXPECT_EQ(moved.payload, answer.payload);
        EXPECT_EQ(moved.ok, answer.ok);
        std::string expected;
        try {
            // Strict handling throws on invalid UTF-8 instead of replacing it, and the text of
            // that exception is what the rejected call must carry.
            expected = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        } catch (const nlohmann::json::exception& error) {
            expected = error.what();
        }
        EXPECT_EQ(answer.payload, expected);
        // The values are all objects, so a successful dump begins with a brace, while the
        // library's exception texts begin with a square bracket. The first character therefore
        // tells which outcome to expect.
        EXPECT_EQ(answer.ok, expected.front() == '{');
    }
}

// A piece that crossed as bytes puts back the very text the page had, so the command takes the
// same request; a message without the empty text to fill is refused as malformed.
TEST(CommandMessage, APieceSentAsBytesGivesTheCommandTheTextItCameFrom) {
    std::string bytes;
    // The added i / 251 shifts the pattern as it goes, so the bytes do not simply repeat every 256
    // and a misplaced block would show.
    for (int i = 0; i < 70000; ++i)
        bytes.push_back(static_cast<char>(i * 7 + i / 251));
    // Lengths 1, 2 and 3 give the three base64 endings: two padding signs, one and none. 70000 is
    // 3 * 23333 + 1, so the long piece ends with two. Length 0 must leave the text empty and still
    // succeed.
    for (size_t length : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, bytes.size()}) {
        auto message = shell::parse_command_message(
            R"({"cmd":"native_file_write","args":{"request":{"handle":"h","offset":3,"dataBase64":""}}})");
        ASSERT_TRUE(message.has_value());
        std::string_view piece(bytes.data(), length);
        ASSERT_TRUE(shell::attach_file_piece(message.value(), piece).has_value());
        EXPECT_EQ(
            message.value().args,
            (nlohmann::json{
                {"request",
                 {{"handle", "h"}, {"offset", 3}, {"dataBase64", common::base64_encode(piece)}}}}));
    }
    // In turn: no request, a request that is an array, no dataBase64, a dataBase64 that is a
    // number, and one that already holds text. The last would otherwise be overwritten without
    // notice.
    for (const char* text : {
             R"({"cmd":"native_file_write","args":{}})",
             R"({"cmd":"native_file_write","args":{"request":[""]}})",
             R"({"cmd":"native_file_write","args":{"request":{"handle":"h"}}})",
             R"({"cmd":"native_file_write","args":{"request":{"dataBase64":1}}})",
             R"({"cmd":"native_file_write","args":{"request":{"dataBase64":"QQ=="}}})",
         }) {
        auto message = shell::parse_command_message(text);
        // These are sound command messages; it is the attaching that has to refuse them.
        ASSERT_TRUE(message.has_value()) << text;
        auto attached = shell::attach_file_piece(message.value(), "AB");
        ASSERT_FALSE(attached.has_value()) << text;
        EXPECT_EQ(attached.error(), "The command message is not valid.");
    }
}

// A piece kept as bytes reaches the command table as bytes; a plugin's command, which reads
// only the arguments, gets the text back first.
TEST(ShellInvoke, APieceKeptAsBytesReachesPluginCommandsAsItsText) {
    TestLoop loop;
    auto context = context_with_grant({"store|echo"});
    std::optional<std::string> handed;
    shell::Builder builder;
    builder
        .plugin({.name = "store",
                 .commands = {{"echo",
                               [](shell::AppHandle&, shell::Invocation& call) {
                                   // Once the text is back in the arguments the piece must be
                                   // gone, so the same data is not carried twice.
                                   EXPECT_FALSE(call.piece.has_value());
                                   call.responder->resolve(call.args);
                               }}}})
        .invoke_handler([&handed](shell::AppHandle&, shell::Invocation& call) {
            // Copies the optional itself, so a call that arrived without a piece would show as
            // empty rather than as an empty string.
            handed = call.piece;
            call.responder->resolve(call.args);
            return true;
        });
    auto app = builder.build(context, loop);
    ASSERT_TRUE(app.has_value());
    // The length is given because the first byte is zero, which would otherwise end the string
    // before it began.
    const std::string bytes("\x00\xff"
                            "piece",
                            7);
    auto send = [&](const std::string& name) {
        Answer answer;
        shell::Invocation call = make_call(loop, answer, name);
        call.args = {{"request", {{"handle", "h"}, {"dataBase64", ""}}}};
        call.piece = bytes;
        app.value()->invoke(std::move(call));
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda
        // returns one. The wait also has to end before answer goes out of scope, as the responder
        // refers to it.
        EXPECT_TRUE(loop.run_until([&] { return answer.done; })) << name;
        return nlohmann::json::parse(answer.payload);
    };
    EXPECT_EQ(send("plugin:store|echo")["request"]["dataBase64"], common::base64_encode(bytes));
    // The command handler sees the arguments untouched, with the text still empty, and finds the
    // data in call.piece.
    EXPECT_EQ(send("native_file_write")["request"]["dataBase64"], "");
    EXPECT_EQ(handed, bytes);
}

// The depth bound and the long-string road find a literal's end by searching, not byte by byte;
// escapes next to quotes and at the text's end must end literals where the parser ends them.
TEST(CommandMessage, LiteralsEndWhereTheParserEndsThem) {
    const std::string plain(5000, 'A');
    // The depth as a byte-at-a-time reading counts it.
    auto deeper = [](std::string_view text, size_t limit) {
        size_t depth = 0;
        bool in_string = false;
        for (size_t i = 0; i < text.size(); ++i) {
            char c = text[i];
            if (in_string) {
                if (c == '\\')
                    ++i;
                else if (c == '"')
                    in_string = false;
            } else if (c == '"') {
                in_string = true;
            } else if (c == '[' || c == '{') {
                // The limit itself is allowed: with limit 2 the third open bracket is the first to
                // return true.
                if (++depth > limit)
                    return true;
            } else if ((c == ']' || c == '}') && depth > 0) {
                --depth;
            }
        }
        return false;
    };
    const std::string message_head = R"({"cmd":"native_file_write","args":{"request":)";
    // Runs of backslashes before a quote decide these cases: an even run leaves the quote to end
    // the literal, an odd run makes it text. Brackets placed after such a quote change the depth
    // only if the literal really ended there.
    for (const std::string& request : std::vector<std::string>{
             R"({"a":")" + plain + R"(\\","b":[[[1]]]})",
             R"({"a":")" + plain + R"(\\\"[[[","b":[1]})",
             R"({"a":")" + plain + R"(\"","b":[[[1]]]})",
             R"({"a":"\\)" + plain + R"(\\\\"})",
             R"({"a":")" + std::string(3000, '\\') + plain + R"("})",
             R"({"a":")" + plain + R"(\)",
             R"({"a":")" + plain + R"(\\)",
             R"({"a":")" + plain + R"(\"}}})",
             R"({"a":"\"\"\"","b":")" + plain + R"("})",
             R"({"a":")" + plain + R"(","b":"\\","c":")" + plain + R"("})",
         }) {
        const std::string text = message_head + request + "}}";
        // The head opens two levels and the request a third. The first request adds three arrays
        // for a depth of 6, deeper than each of these limits; the second adds one for a depth of
        // 4, so the answer turns from true to false between limits 3 and 4.
        for (size_t limit : {size_t{2}, size_t{3}, size_t{4}, size_t{5}})
            EXPECT_EQ(common::nests_deeper_than(text, limit), deeper(text, limit))
                << request.substr(0, 40) << " at " << limit;
        auto expected = nlohmann::json::parse(text, nullptr, false);
        auto parsed = shell::parse_command_message(text);
        ASSERT_EQ(parsed.has_value(), !expected.is_discarded()) << request.substr(0, 80);
        if (parsed.has_value()) {
            EXPECT_EQ(parsed.value().args, expected["args"]) << request.substr(0, 80);
        }
    }

    // One byte that is not plain ASCII, anywhere in a long literal, takes the library's road.
    TestLoop loop;
    // The first and last characters, both sides of a 16-byte step, and the last byte below 4096:
    // places where a search that works in blocks could miss one.
    for (size_t at : {size_t{0}, size_t{15}, size_t{16}, size_t{4095}, size_t{4999}}) {
        // The library accepts 0x7f and the slash as they stand, and refuses a raw 0x1f, and 0x80
        // and 0xff as broken UTF-8. A backslash makes the invalid escape \A, or at position 4999
        // escapes the closing quote so that the literal runs on.
        for (char odd : {'\x1f', '\x7f', '\x80', '\xff', '\\', '/'}) {
            std::string content = plain;
            content[at] = odd;
            const std::string text = message_head + R"({"a":")" + content + "\"}}}";
            auto expected = nlohmann::json::parse(text, nullptr, false);
            auto parsed = shell::parse_command_message(text);
            ASSERT_EQ(parsed.has_value(), !expected.is_discarded()) << at << " " << int(odd);
            if (parsed.has_value()) {
                EXPECT_EQ(parsed.value().args, expected["args"]) << at << " " << int(odd);
            }

            Answer answer;
            shell::Responder responder(loop, [&answer](bool ok, std::string payload) {
                answer = {.done = true, .ok = ok, .payload = std::move(payload)};
            });
            // Writing has its own rules for the same content: 0x1f and the backslash are now
            // escaped instead of refused, while broken UTF-8 still ends in an error.
            nlohmann::ordered_json value = {{"dataBase64", content}, {"eof", true}};
            responder.resolve_ordered(value);
            std::string dumped;
            try {
                dumped = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
            } catch (const nlohmann::json::exception& error) {
                dumped = error.what();
            }
            EXPECT_EQ(answer.payload, dumped) << at << " " << int(odd);
        }
    }
}

TEST(CommandMessage, AnEventAtTheBoundIsEmittedWhole) {
    TestLoop loop;
    auto context = context_with_grant({"event|emit"});
    // No plugin is registered, so event|emit is answered by the shell itself; the grant is still
    // needed.
    shell::Builder builder;
    auto app = builder.build(context, loop);
    ASSERT_TRUE(app.has_value());
    struct Sink : shell::EventSink {
        void deliver_event(const std::string&, const std::string& event,
                           const std::string& payload) override {
            delivered = event + " " + payload;
        }
        std::string delivered;
    } sink;
    app.value()->handle().set_event_sink(&sink);

    // With the message object and its args this lands exactly on the bound. The payload has no
    // spaces, so its compact dump is the same text and can be compared directly.
    const std::string payload = nested(shell::kMaxMessageDepth - 2);
    auto parsed = shell::parse_command_message(
        R"({"cmd":"plugin:event|emit","args":{"event":"deep","payload":)" + payload + "}}");
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    Answer answer;
    auto call = make_call(loop, answer, parsed.value().command);
    call.args = std::move(parsed.value().args);
    app.value()->invoke(std::move(call));
    // Waits for the answer and the delivery, without assuming which comes first.
    ASSERT_TRUE(loop.run_until([&] { return answer.done && !sink.delivered.empty(); }));
    EXPECT_TRUE(answer.ok) << answer.payload;
    EXPECT_EQ(sink.delivered, "deep " + payload);
    // The sink was declared after app and is destroyed before it, so it is unhooked while it still
    // exists.
    app.value()->handle().set_event_sink(nullptr);
}

TEST(Responder, AnswersExactlyOnceAndEndsADroppedCall) {
    TestLoop loop;
    int answers = 0;
    std::string last;
    {
        auto responder = std::make_shared<shell::Responder>(loop, [&](bool, std::string payload) {
            ++answers;
            last = std::move(payload);
        });
        // The first answer wins. The late reject, and the end of the responder's life when the
        // scope closes, must not call back again.
        responder->resolve(1);
        responder->reject("late");
    }
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(last, "1");

    // Starts as true, so only a callback that reports failure can change it.
    bool ok = true;
    {
        // Destroyed without an answer, the responder must refuse the call itself; otherwise the
        // caller would wait forever.
        shell::Responder dropped(loop, [&](bool answer_ok, std::string) { ok = answer_ok; });
    }
    EXPECT_FALSE(ok);
}

TEST(Responder, AnswersFromAWorkerArriveOnTheLoopThread) {
    TestLoop loop;
    shell::WorkerPool pool(4);
    constexpr int kCalls = 200;
    std::vector<int> answered(kCalls, 0);
    bool all_on_loop = true;
    for (int i = 0; i < kCalls; ++i) {
        auto responder = std::make_shared<shell::Responder>(loop, [&, i](bool, std::string) {
            // Once false the flag stays false, so a single callback on the wrong thread is enough
            // to fail the test.
            all_on_loop = all_on_loop && loop.on_loop_thread();
            ++answered[i];
        });
        // The job holds its own reference to the responder, because the loop's variable goes away
        // at the end of each round, perhaps before a worker has started.
        pool.spawn([responder, i] { responder->resolve(i); });
    }
    // Waits until each call has at least one answer; the counts are then compared with 1 to catch
    // a call answered twice.
    ASSERT_TRUE(loop.run_until([&] {
        for (int count : answered)
            if (count == 0)
                return false;
        return true;
    }));
    for (int count : answered)
        EXPECT_EQ(count, 1);
    EXPECT_TRUE(all_on_loop);
}

} // namespace
