// An app built the way start-up builds it, minus the display and the file cache: the Markdown
// plugins' set-ups and the real dispatcher. Calls go through the shell's own routing.
#pragma once

#include "lib/command_dispatcher.h"
#include "markdown_open/open_state.h"
#include "markdown_store/markdown_plugin.h"
#include "shell/app.h"
#include "support/test_loop.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <regex>
#include <string>

namespace dispatch_testing {

// One call's outcome, shared by the waiting test and the responder's callback. ok and payload are
// plain fields, so read them after answers has been seen above zero. answers is a count, not a
// flag, so a second answer shows as 2.
struct Reply {
    std::atomic<int> answers{0};
    bool ok = false;
    std::string payload;
};

class DispatchTest : public ::testing::Test {
protected:
    DispatchTest() {
        context_.package.version = "0.9.14";
        context_.package.bundle_identifier = "app.tarnwick.test";
        shell::Builder builder;
        builder
            .plugin(
                {.name = "native-markdown", .setup = markdown_store::setup_native_markdown_plugin})
            .plugin({.name = "native-markdown-open",
                     .setup = markdown_open::setup_native_markdown_open_plugin})
            .invoke_handler(lib::command_dispatcher);
        auto built = builder.build(context_, loop_);
        // A failed build is recorded but does not stop here: gtest's ASSERT macros return from the
        // function in a way a constructor does not allow.
        EXPECT_TRUE(built.has_value());
        app_ = std::move(built).value();
    }

    shell::Invocation make_call(std::string name, nlohmann::json args, std::string label,
                                std::shared_ptr<Reply> reply) {
        // The callback holds its own reference to the reply, so an answer that comes after the
        // test has let go still has somewhere to write.
        return {.command = std::move(name),
                .args = std::move(args),
                .caller = {.window_label = std::move(label)},
                .responder = std::make_shared<shell::Responder>(
                    loop_, [reply](bool ok, std::string payload) {
                        reply->ok = ok;
                        reply->payload = std::move(payload);
                        // Counted last, once ok and payload are in place, because a waiter takes a
                        // non-zero count as leave to read them.
                        reply->answers.fetch_add(1);
                    })};
    }

    // Sends one call and waits for its answer.
    std::shared_ptr<Reply> call(const std::string& name,
                                nlohmann::json args = nlohmann::json::object(),
                                const std::string& label = "main") {
        auto reply = std::make_shared<Reply>();
        app_->invoke(make_call(name, std::move(args), label, reply));
        EXPECT_TRUE(loop_.run_until([&] { return reply->answers.load() > 0; })) << name;
        return reply;
    }

    // The rejection text of a call that must fail.
    std::string rejection(const std::string& name, nlohmann::json args = nlohmann::json::object(),
                          const std::string& label = "main") {
        auto reply = call(name, std::move(args), label);
        // A function that returns a string cannot use ASSERT, so after a wrong outcome the success
        // payload is what the caller gets.
        EXPECT_FALSE(reply->ok) << name << " answered " << reply->payload;
        return reply->payload;
    }

    std::string answer(const std::string& name, nlohmann::json args = nlohmann::json::object(),
                       const std::string& label = "main") {
        auto reply = call(name, std::move(args), label);
        EXPECT_TRUE(reply->ok) << name << " rejected " << reply->payload;
        return reply->payload;
    }

    std::shared_ptr<markdown_open::OpenState> open_state() {
        return app_->handle().state().try_get<markdown_open::OpenState>();
    }

    testing_support::TestLoop loop_;
    shell::AppContext context_;
    // Declared last and so destroyed first, while the loop and context given to its build still
    // exist.
    std::unique_ptr<shell::App> app_;
};

inline nlohmann::json with_request(nlohmann::json request) {
    // The nested braces make an object with one key: with_request(5) is {"request":5}.
    return {{"request", std::move(request)}};
}

// The shell's argument error for `command`: names `request` and the command; no program code.
inline void expect_argument_error(const std::string& text, const std::string& command,
                                  const std::string& key = "request") {
    // With start position 0, rfind matches at the front or not at all, which makes this a prefix
    // test.
    EXPECT_EQ(text.rfind("invalid args `" + key + "` for command `" + command + "`: ", 0), 0u)
        << text;
    // A program code such as invalid_share_id would match this; the shell's text does not, because
    // a space follows its first word.
    EXPECT_FALSE(std::regex_search(text, std::regex("^[a-z0-9_]+(:|$)"))) << text;
}

} // namespace dispatch_testing
