#include "shell/app.h"
#include "support/test_loop.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

using testing_support::TestLoop;

struct Answer {
    bool done = false;
    bool ok = false;
    std::string payload;
};

shell::AppContext context_with_grant(std::set<std::string> operations) {
    shell::AppContext context;
    context.package.version = "0.9.14";
    context.package.bundle_identifier = "app.tarnwick.test";
    context.grants.push_back({.window_label = "main", .operations = std::move(operations)});
    return context;
}

shell::Invocation make_call(TestLoop& loop, Answer& answer, std::string name,
                            std::string label = "main") {
    return {.command = std::move(name),
            .args = nlohmann::json::object(),
            .caller = {.window_label = std::move(label)},
            .responder = std::make_shared<shell::Responder>(
                loop, [&answer](bool ok, std::string payload) {
                    answer = {.done = true, .ok = ok, .payload = std::move(payload)};
                })};
}

TEST(ShellBuild, SetsUpPluginsInRegistrationOrderAndStopsAtTheFirstFailure) {
    TestLoop loop;
    auto context = context_with_grant({});
    std::vector<std::string> order;
    auto step = [&order](std::string name, bool ok) {
        return shell::Plugin{.name = name,
                             .setup = [&order, name, ok](shell::AppHandle&) -> common::Result<void> {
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
                     app.state().manage(std::make_shared<Counter>());
                     return {};
                 }})
        .invoke_handler([](shell::AppHandle& app, shell::Invocation& call) {
            if (call.command != "native_count")
                return false;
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
    auto context = context_with_grant({"app|version"});
    shell::Builder builder;
    builder
        .plugin({.name = "process",
                 .commands = {{"restart", [](shell::AppHandle&, shell::Invocation& call) {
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
        EXPECT_NE(answer.payload.find(c.name), std::string::npos) << answer.payload;
    }

    Answer version;
    app.value()->invoke(make_call(loop, version, "plugin:app|version"));
    ASSERT_TRUE(loop.run_until([&] { return version.done; }));
    EXPECT_TRUE(version.ok);
    EXPECT_EQ(version.payload, "\"0.9.14\"");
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
        responder->resolve(1);
        responder->reject("late");
    }
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(last, "1");

    bool ok = true;
    { shell::Responder dropped(loop, [&](bool answer_ok, std::string) { ok = answer_ok; }); }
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
            all_on_loop = all_on_loop && loop.on_loop_thread();
            ++answered[i];
        });
        pool.spawn([responder, i] { responder->resolve(i); });
    }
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
