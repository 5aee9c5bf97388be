// The fourteen queue commands through the real command table, on a native-media set-up of a
// fresh data home.
#include "lib/command_dispatcher.h"
#include "native_media/native_media_plugin.h"
#include "queue_fixture.h"
#include "shell/app.h"
#include "support/test_loop.h"
#include "transfer_queue/worker_registry.h"

#include <atomic>
#include <cstdlib>

namespace queue_testing {
namespace {

namespace tq = transfer_queue;
using tq::QueueKind;

// Each test gets its own app, loop and data folder. A command goes through App::invoke and its
// answer comes back through the loop, so argument decoding and dispatch are tested along with the
// queue operation.
class QueueCommandsTest : public ::testing::Test {
protected:
    QueueCommandsTest() {
        ::setenv("XDG_DATA_HOME", home_.path().c_str(), 1);
        // Names the folder under the data home, as the root_ path below spells out. The variable
        // has to be set before the app is built, because set-up places its files there.
        context_.package.bundle_identifier = "app.tarnwick.notes";
        shell::Builder builder;
        builder.plugin({.name = "native-media", .setup = native_media::setup_native_media_plugin})
            .invoke_handler(lib::command_dispatcher);
        auto built = builder.build(context_, loop_);
        EXPECT_TRUE(built.has_value());
        app_ = std::move(built).value();
        // canonical throws for a path that does not exist, so this line also relies on set-up
        // having created the folder.
        root_ = fs::canonical(home_.path() / "app.tarnwick.notes" / "native-media");
    }
    ~QueueCommandsTest() override { ::unsetenv("XDG_DATA_HOME"); }

    // Shared between the waiting test and the responder, so an answer that comes after call() has
    // given up still writes to live memory. Without an answer it reads as not ok with an empty
    // payload.
    struct Reply {
        std::atomic<bool> done{false};
        bool ok = false;
        std::string payload;
    };

    std::shared_ptr<Reply> call(const std::string& command, const json& args) {
        auto reply = std::make_shared<Reply>();
        app_->invoke({.command = command,
                      .args = args,
                      .caller = {.window_label = "main"},
                      .responder = std::make_shared<shell::Responder>(
                          loop_, [reply](bool ok, std::string payload) {
                              reply->ok = ok;
                              reply->payload = std::move(payload);
                              // Written last: once the waiting side sees done, ok and payload are
                              // complete.
                              reply->done = true;
                          })});
        EXPECT_TRUE(loop_.run_until([&] { return reply->done.load(); })) << command;
        return reply;
    }

    // A running count for one queue kind under this root. Tests compare it before and after a
    // command, not with a fixed number.
    std::uint64_t kicks(QueueKind kind) { return tq::queue_worker_kicks(kind, root_); }

    // Members are destroyed in reverse order, so the app goes before the context, the loop and the
    // temporary folder it was built on.
    testing_support::TempDir home_;
    testing_support::TestLoop loop_;
    shell::AppContext context_;
    std::unique_ptr<shell::App> app_;
    fs::path root_;
};

// Wraps the arguments under the one key that the queue commands read. The list commands are called
// here with an empty object.
json with_request(const json& request) {
    return {{"request", request}};
}

TEST_F(QueueCommandsTest, OnlySuccessfulListResumeEnqueueAndSetScopeKick) {
    for (const char* queue : {"upload", "download"}) {
        const QueueKind kind =
            std::string(queue) == "upload" ? QueueKind::upload : QueueKind::download;
        const std::string prefix = std::string("native_") + queue + "_";
        const std::string id = fixed_id('1');
        json target = {{"id", id}, {"destination", kDestination}, {"vaultId", kVault}};
        // One command with its expected result and whether it should wake the worker.
        struct Step {
            std::string command;
            json args;
            bool ok;
            bool kicks;
        };
        json enqueue = {{"descriptor", descriptor(id, 10)},
                        {"destination", kDestination},
                        {"vaultId", kVault},
                        {"serverToken", kToken},
                        {"requested", true},
                        {"submitted", true},
                        {"chunks", json::array()}};
        // An empty token makes the enqueue fail, which shows that a refused command does not kick.
        json bad_enqueue = enqueue;
        bad_enqueue["serverToken"] = "";
        json resume = target;
        resume["serverToken"] = kToken;
        const bool upload = kind == QueueKind::upload;
        // The order matters, as each row works on what the earlier ones left. The scope is first
        // cleared and later set to the record's own, which resume needs; ack comes after cancel
        // because a live record cannot be acknowledged. In the upload round resume meets a
        // cancelled marker, yet it succeeds and so still kicks.
        const Step steps[] = {
            {prefix + "list", json::object(), true, true},
            {prefix + "set_scope", with_request({{"destination", nullptr}, {"vaultId", nullptr}}),
             true, true},
            {prefix + "enqueue", with_request(bad_enqueue), false, false},
            // The upload enqueue needs chunk files; a cancel marker stands in for its record.
            {prefix + (upload ? "cancel" : "enqueue"), with_request(upload ? target : enqueue),
             true, !upload},
            {prefix + "pause", with_request(target), true, false},
            {prefix + "set_scope", with_request(scope_request()), true, true},
            {prefix + "resume", with_request(resume), true, true},
            {prefix + "cancel", with_request(target), true, false},
            {prefix + "ack", with_request(target), true, false},
            {prefix + "ack", with_request(json::object()), false, false},
            {prefix + "resume", with_request(json::object()), false, false},
        };
        for (const Step& step : steps) {
            // Read anew for each step, so that a wrong count in one step does not carry over into
            // the next.
            const std::uint64_t before = kicks(kind);
            auto reply = call(step.command, step.args);
            EXPECT_EQ(reply->ok, step.ok) << step.command << " " << reply->payload;
            EXPECT_EQ(kicks(kind), before + (step.kicks ? 1 : 0)) << step.command;
        }
    }
}

TEST_F(QueueCommandsTest, AnswersAreThePlainJsonOfTheOperation) {
    // On a fresh data home the list is empty but still leaves the queue folder and its lock file
    // behind.
    auto listed = call("native_upload_list", json::object());
    ASSERT_TRUE(listed->ok) << listed->payload;
    EXPECT_EQ(listed->payload, "[]");
    EXPECT_TRUE(fs::exists(root_ / "upload-queue" / "queue.lock"));

    // A refusal is the bare error code, with no JSON around it.
    auto refused =
        call("native_download_set_scope",
             with_request({{"destination", "http://10.1.1.1/api/transfers"}, {"vaultId", kVault}}));
    EXPECT_FALSE(refused->ok);
    EXPECT_EQ(refused->payload, "invalid_transfer_server");

    const std::string id = fixed_id('2');
    // Cancelling an id the queue has never seen succeeds and stores a marker, so this needs no
    // enqueue first.
    auto cancelled =
        call("native_upload_cancel",
             with_request({{"id", id}, {"destination", kDestination}, {"vaultId", kVault}}));
    ASSERT_TRUE(cancelled->ok);
    json item = json::parse(cancelled->payload);
    EXPECT_EQ(item.at("notEnqueued"), true);
    // Keys in byte order, as the records keep them.
    EXPECT_EQ(cancelled->payload.find("{\"acknowledged\""), 0u) << cancelled->payload;

    // Without the request key the call fails while its arguments are decoded. The check covers the
    // start of the message and leaves the rest open.
    auto missing = call("native_download_pause", json::object());
    EXPECT_FALSE(missing->ok);
    EXPECT_EQ(missing->payload.rfind("invalid args `request`", 0), 0u) << missing->payload;
}

TEST_F(QueueCommandsTest, ARecordNestedTooDeepFailsTheListAsAnUnreadableOneDoes) {
    const std::string id = fixed_id('3');
    // The answer of a hostile relay, as an earlier build kept it whole in the record.
    const std::string deep = R"({"id":")" + id + R"(","state":"uploaded","response":{"item":)" +
                             nested_arrays(99998) + "}}";
    // Keeps the text below the file size limit, so the refusal must come from its nesting and not
    // from its length.
    ASSERT_LT(deep.size(), tq::kFileLimit);
    for (const char* queue : {"upload", "download"}) {
        const fs::path folder = root_ / (std::string(queue) + "-queue");
        // The first list creates the queue folder, which has to exist before a record is written
        // into it by hand.
        ASSERT_TRUE(call(std::string("native_") + queue + "_list", json::object())->ok);
        // A record cut off in the middle and one nested too deep must give the same code, and the
        // download queue answers with the upload name too.
        for (const std::string& text : {std::string(R"({"id":)"), deep}) {
            write_file(folder / (id + ".json"), text);
            auto listed = call(std::string("native_") + queue + "_list", json::object());
            EXPECT_FALSE(listed->ok) << queue;
            EXPECT_EQ(listed->payload, "native_upload_invalid_state") << queue;
        }
        // Once the file is removed the list works again, so a bad record leaves no lasting failure
        // behind.
        fs::remove(folder / (id + ".json"));
        auto listed = call(std::string("native_") + queue + "_list", json::object());
        EXPECT_TRUE(listed->ok) << queue << ": " << listed->payload;
    }
}

} // namespace
} // namespace queue_testing
