/*
 * Checks that exit and restart take effect where a window's grants name them and are refused under
 * the program's own grants. The fixture builds an app with the opener and process plugins and
 * installs a loop ender that records the code and the kind of ending without ending anything, so
 * ending_ shows whether a command got through. A test must call build before call, because build
 * creates the app.
 */
#include "lib/app_context.h"
#include "shell/app.h"
#include "shell/plugins/opener/opener_plugin.h"
#include "shell/plugins/process/process_plugin.h"
#include "support/test_loop.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <utility>

namespace {

using testing_support::TestLoop;

struct Answer {
    bool done = false;
    bool ok = false;
    std::string payload;
};

struct LoopEnding {
    int code;
    shell::LoopEnd how;
    bool operator==(const LoopEnding&) const = default;
};

class ProcessPlugin : public ::testing::Test {
protected:
    void build(const shell::AppContext& context) {
        shell::Builder builder;
        builder.plugin(opener::build_opener_plugin()).plugin(process::build_process_plugin());
        auto built = builder.build(context, loop_);
        ASSERT_TRUE(built.has_value());
        app_ = std::move(built).value();
        app_->handle().set_loop_ender([this](int code, shell::LoopEnd how) {
            ending_ = LoopEnding{code, how};
        });
    }

    // Runs the loop twice: until the answer is in, then 50 ms more on a condition that stays
    // false, so that an ending posted behind the answer is recorded before the caller checks
    // ending_.
    Answer call(const std::string& command, nlohmann::json args) {
        Answer answer;
        app_->invoke({.command = command,
                      .args = std::move(args),
                      .caller = {.window_label = "main"},
                      .responder = std::make_shared<shell::Responder>(
                          loop_, [&answer](bool ok, std::string payload) {
                              answer = {.done = true, .ok = ok, .payload = std::move(payload)};
                          })});
        EXPECT_TRUE(loop_.run_until([&answer] { return answer.done; }));
        // Whatever the command posted to the loop has run too.
        loop_.run_until([] { return false; }, std::chrono::milliseconds(50));
        return answer;
    }

    TestLoop loop_;
    std::unique_ptr<shell::App> app_;
    std::optional<LoopEnding> ending_;
};

TEST_F(ProcessPlugin, TheMainWindowsGrantsRefuseExitAndRestart) {
    // Uses the program's own context, so granting exit or restart to the main window there makes
    // this test fail.
    shell::AppContext context = lib::build_app_context();
    build(context);
    const std::regex program_code("^[a-z_]+(:|$)");
    for (auto [command, args] : {std::pair{"plugin:process|restart", nlohmann::json::object()},
                                 std::pair{"plugin:process|exit", nlohmann::json{{"code", 3}}}}) {
        Answer answer = call(command, args);
        EXPECT_FALSE(answer.ok) << command;
        EXPECT_FALSE(std::regex_search(answer.payload, program_code)) << answer.payload;
    }
    EXPECT_EQ(ending_, std::nullopt);
}

TEST_F(ProcessPlugin, WhereGrantedExitAndRestartEndTheLoop) {
    shell::AppContext context;
    context.grants.push_back(
        {.window_label = "main", .operations = {"process|exit", "process|restart"}});
    build(context);

    // Even where exit is granted, a code given as the string "3" is refused and no ending is
    // recorded.
    EXPECT_FALSE(call("plugin:process|exit", {{"code", "3"}}).ok);
    EXPECT_EQ(ending_, std::nullopt);

    EXPECT_TRUE(call("plugin:process|exit", {{"code", 7}}).ok);
    EXPECT_EQ(ending_, (LoopEnding{7, shell::LoopEnd::Exit}));

    // ending_ still holds 7 and Exit from the call before, so finding 0 and Restart shows that the
    // ender ran again.
    EXPECT_TRUE(call("plugin:process|restart", nlohmann::json::object()).ok);
    EXPECT_EQ(ending_, (LoopEnding{0, shell::LoopEnd::Restart}));
}

} // namespace
