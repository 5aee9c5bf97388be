/*
 * Checks which web addresses the opener plugin agrees to launch, first on the matching functions
 * alone and then through an app built with the plugin. A call goes into the app with a responder
 * that writes to an Answer, and the test loop runs until that answer is in. A fake xdg-open,
 * placed first on PATH, leaves its arguments in a file, which tells a launch from a refusal. PATH
 * belongs to the whole process, so whatever replaces it here also puts it back.
 */
#include "shell/app.h"
#include "shell/plugins/opener/opener_plugin.h"
#include "support/temp_dir.h"
#include "support/test_loop.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing_support::TempDir;
using testing_support::TestLoop;

// The first pattern has no wildcard and covers the bare origin: /account and /?next= are refused
// below. The second needs the slash after downloads, which is why /downloads by itself is refused
// too.
const std::vector<std::string> kPatterns = {"https://tarnwick.example",
                                            "https://tarnwick.example/downloads/*"};

struct UrlCase {
    const char* url;
    std::optional<std::string> launched; // nullopt: refused
};

TEST(OpenerUrl, AcceptsOnlyTheSiteOriginAndAddressesUnderDownloads) {
    const std::vector<UrlCase> cases = {
        {"https://tarnwick.example", "https://tarnwick.example/"},
        {"https://tarnwick.example/", "https://tarnwick.example/"},
        {"HTTPS://Tarnwick.EXAMPLE:443/", "https://tarnwick.example/"},
        {"https://tarnwick.example/downloads/", "https://tarnwick.example/downloads/"},
        {"https://tarnwick.example/downloads/tarnwick-0.9.14-x64.msi",
         "https://tarnwick.example/downloads/tarnwick-0.9.14-x64.msi"},
        {"https://tarnwick.example/downloads/win/latest?channel=stable#notes",
         "https://tarnwick.example/downloads/win/latest?channel=stable#notes"},
        // Dot segments that stay inside are resolved, and the resolved form is what launches.
        {"https://tarnwick.example/downloads/./old/../new",
         "https://tarnwick.example/downloads/new"},
        {"https://tarnwick.example/downloads/..", "https://tarnwick.example/"},

        // Look-alike hosts.
        {"https://tarnwick.example.evil.test/", std::nullopt},
        {"https://evil-tarnwick.example/", std::nullopt},
        {"https://tarnwick.example./", std::nullopt},
        // User info, either way round, and a backslash that some readers take for a slash.
        {"https://tarnwick.example@evil.test/", std::nullopt},
        {"https://evil.test@tarnwick.example/downloads/x", std::nullopt},
        {"https://tarnwick.example\\@evil.test/downloads/x", std::nullopt},
        // Escapes from /downloads/, plain and percent-encoded.
        {"https://tarnwick.example/downloads/../account", std::nullopt},
        {"https://tarnwick.example/downloads/%2e%2e/account", std::nullopt},
        {"https://tarnwick.example/downloads/.%2E/account", std::nullopt},
        {"https://tarnwick.example/downloads/%2E./%2e%2e/downloads-evil/x", std::nullopt},
        {"https://tarnwick.example/downloads%2f..%2faccount", std::nullopt},
        {"https://tarnwick.example/downloads/..%5Caccount", std::nullopt},
        {"https://tarnwick.example/downloads/%zz", std::nullopt},
        // Scheme, port, other paths of the site, and other sites.
        {"http://tarnwick.example/", std::nullopt},
        {"http://tarnwick.example/downloads/x", std::nullopt},
        {"https://tarnwick.example:8443/downloads/x", std::nullopt},
        {"https://tarnwick.example:/", std::nullopt},
        {"https://tarnwick.example/downloads", std::nullopt},
        {"https://tarnwick.example/account", std::nullopt},
        {"https://tarnwick.example/?next=https://evil.test/", std::nullopt},
        {"https://tarnwick.example/#downloads/x", std::nullopt},
        {"https://evil.test/downloads/x", std::nullopt},
        {"mailto:support@tarnwick.example", std::nullopt},
        {"https://tarnwick.example/downloads/a b", std::nullopt},
        {"", std::nullopt},
    };
    // Each case goes through both functions, so that the yes-or-no check cannot drift from the one
    // that gives the address to launch.
    for (const auto& c : cases) {
        EXPECT_EQ(opener::match_url(c.url, kPatterns), c.launched) << c.url;
        EXPECT_EQ(opener::url_matches_patterns(c.url, kPatterns), c.launched.has_value()) << c.url;
    }
}

// Keeps done apart from ok, so that a refusal can be told from a call that has had no answer yet.
struct Answer {
    bool done = false;
    bool ok = false;
    std::string payload;
};

// The responder's callback holds a reference to answer, so that object must live until the call
// has been answered.
shell::Invocation open_url_call(TestLoop& loop, Answer& answer, const std::string& label,
                                const std::string& url) {
    return {.command = "plugin:opener|open_url",
            .args = {{"url", url}},
            .caller = {.window_label = label},
            .responder =
                std::make_shared<shell::Responder>(loop, [&answer](bool ok, std::string payload) {
                    answer = {.done = true, .ok = ok, .payload = std::move(payload)};
                })};
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A stand-in xdg-open on PATH that records each argument it gets on a line of its own.
class FakeOpener {
public:
    // The old PATH stays behind the fake's folder because the script itself needs dirname and mv.
    // An unset PATH is taken as empty, since a std::string cannot be built from a null pointer.
    FakeOpener() : saved_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        auto script = dir_.path() / "xdg-open";
        // The stream is a temporary, so the script is written and closed before the next
        // statement. The script fills argv.tmp and then renames it, so argv.txt appears complete
        // and a reader cannot catch half a line.
        std::ofstream(script)
            << "#!/bin/sh\n"
               "for argument in \"$@\"; do printf '%s\\n' \"$argument\"; done "
               ">> \"$(dirname \"$0\")/argv.tmp\"\n"
               "mv \"$(dirname \"$0\")/argv.tmp\" \"$(dirname \"$0\")/argv.txt\"\n";
        ::chmod(script.c_str(), 0755);
        ::setenv("PATH", (dir_.path().string() + ":" + saved_path_).c_str(), 1);
    }
    ~FakeOpener() { ::setenv("PATH", saved_path_.c_str(), 1); }

    // Polls because the script runs as a process of its own, whose end nothing here waits for.
    // After 10 seconds it gives nullopt, which equals no expected string, so a missing launch
    // fails the test instead of hanging it.
    std::optional<std::string> wait_for_arguments() const {
        auto file = dir_.path() / "argv.txt";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!std::filesystem::exists(file)) {
            if (std::chrono::steady_clock::now() > deadline)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return read_file(file);
    }
    // Looks once without waiting: false means that no launch has finished so far.
    bool launched() const { return std::filesystem::exists(dir_.path() / "argv.txt"); }

private:
    TempDir dir_;
    std::string saved_path_;
};

class OpenerPlugin : public ::testing::Test {
protected:
    void SetUp() override {
        // The grant names the window "main" alone, which is what turns a call from "aux" into a
        // refusal.
        context_.grants.push_back({.window_label = "main",
                                   .operations = {"opener|open_url"},
                                   .open_url_patterns = kPatterns});
        shell::Builder builder;
        builder.plugin(opener::build_opener_plugin());
        auto built = builder.build(context_, loop_);
        ASSERT_TRUE(built.has_value());
        app_ = std::move(built).value();
    }

    Answer call(const std::string& label, const std::string& url) {
        Answer answer;
        app_->invoke(open_url_call(loop_, answer, label, url));
        EXPECT_TRUE(loop_.run_until([&answer] { return answer.done; }));
        return answer;
    }

    // Declared before app_ and so destroyed after it, as the app is built on this loop.
    TestLoop loop_;
    shell::AppContext context_;
    std::unique_ptr<shell::App> app_;
};

// Matches a text that is a bare lower-case identifier or starts with one and a colon:
// "not_allowed" and "not_allowed: x" match, "Not allowed" and "not allowed" do not. Error texts
// must not match.
const std::regex kProgramCode("^[a-z_]+(:|$)");

TEST_F(OpenerPlugin, RefusalsLaunchNothingAndAnswerAShellText) {
    FakeOpener opener;
    struct Refusal {
        const char* label;
        const char* url;
    };
    // The first two fail on the address; the third has an acceptable address but comes from a
    // window without a grant.
    for (auto refusal : {Refusal{"main", "https://tarnwick.example.evil.test/downloads/x"},
                         Refusal{"main", "https://tarnwick.example/downloads/../account"},
                         Refusal{"aux", "https://tarnwick.example/downloads/x"}}) {
        Answer answer = call(refusal.label, refusal.url);
        EXPECT_FALSE(answer.ok) << refusal.url;
        EXPECT_FALSE(std::regex_search(answer.payload, kProgramCode)) << answer.payload;
    }
    // A launch would write its file from another process, so an immediate look could miss it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(opener.launched());
}

TEST_F(OpenerPlugin, LaunchesXdgOpenWithTheNormalisedAddressAsItsOnlyArgument) {
    FakeOpener opener;
    // Shell syntax in the address must arrive as plain text: no shell reads it.
    Answer answer = call("main", "https://TARNWICK.example/downloads/./a;b$(touch%20x)?q=`id`&r=1");
    ASSERT_TRUE(answer.ok) << answer.payload;
    EXPECT_EQ(answer.payload, "null");
    // The line feed comes from the script's printf, and a second argument would add a second line.
    // The host is lowered and /./ is dropped, while %20 and the shell characters stay as they
    // were.
    EXPECT_EQ(opener.wait_for_arguments(),
              "https://tarnwick.example/downloads/a;b$(touch%20x)?q=`id`&r=1\n");
}

TEST_F(OpenerPlugin, AnswersAnErrorWhenNoHandlerCanBeStarted) {
    // Copied into a string at once, because setenv may invalidate the pointer that getenv
    // returned.
    std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    TempDir empty;
    ::setenv("PATH", empty.path().c_str(), 1);
    // The answer is awaited while PATH still names the empty folder; restoring it sooner could let
    // a real handler be found.
    Answer answer = call("main", "https://tarnwick.example/");
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_FALSE(answer.ok);
    EXPECT_FALSE(std::regex_search(answer.payload, kProgramCode)) << answer.payload;
}

} // namespace
