// The upload worker's idle wait: work that lands while a pass is under way is not left waiting.
#include "queue_fixture.h"

#include "native_upload/upload_commands.h"
#include "native_upload/upload_worker.h"
#include "transfer_queue/clock.h"
#include "transfer_queue/worker_registry.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace queue_testing {
namespace {

namespace tq = transfer_queue;
using tq::QueueKind;

#ifdef TARNWICK_TEST_BUILD
class UploadWorkerTest : public CommandFixture {
protected:
    UploadWorkerTest() : CommandFixture(QueueKind::upload, &native_upload::upload_command) {}
    ~UploadWorkerTest() override {
        EXPECT_TRUE(tq::stop_queue_workers(std::chrono::minutes(2)));
        native_upload::set_upload_pass_hook(nullptr);
    }

    void kick() { tq::kick_queue_worker(QueueKind::upload, root_, native_upload::upload_worker); }
};

TEST_F(UploadWorkerTest, AnEnqueueAndKickAfterThePassLoadedEndTheIdleWait) {
    answer_of("setUploadScope", scope_request());
    // Live but due in ten minutes: the worker's first pass finds nothing to do and waits.
    const std::string waiting = fixed_id('1');
    put_record(upload_dir(), {{"id", waiting},
                              {"destination", kDestination},
                              {"vaultId", kVault},
                              {"serverToken", kToken},
                              {"state", "waiting_network"},
                              {"epoch", 1},
                              {"nextAttemptAt", tq::now_millis() + 600000}});
    // An upload whose recording is cancelled once it is queued: the worker's first step for it
    // cancels it without a request, which shows that the worker took it up.
    const std::string id = fixed_id('2');
    const std::string recording = fixed_id('3');
    json request = upload_request(id, 10, write_chunks(10));
    request["descriptor"] = descriptor(id, 10, "recording");
    request["sourceRecordingId"] = recording;
    write_file(root_ / (recording + ".recording.json"), R"({"status":"completed"})");

    std::mutex mutex;
    std::condition_variable changed;
    int passes = 0;
    native_upload::set_upload_pass_hook([&] {
        std::unique_lock lock(mutex);
        if (++passes == 1) {
            answer_of("enqueueUpload", request);
            write_file(root_ / (recording + ".recording.json"), R"({"status":"cancelled"})");
            kick();
        }
        changed.notify_all();
    });
    kick();
    // Pass 1 loads the waiting record alone, pass 2 takes the new one, pass 3 waits again.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return passes >= 3; }))
        << "the worker slept through the enqueue and its kick";
    EXPECT_EQ(stored(id).at("state"), "cancelled");
    EXPECT_EQ(stored(id).at("lastError"), "recording_cancelled");
}
#endif

} // namespace
} // namespace queue_testing
