// Enqueue of a 1 GiB transfer in 128 chunk files of 8 MiB, against reading and hashing the same
// files with OpenSSL in a loop in the same run. Meanwhile another thread lists the queue as the
// interface does during a second enqueue, and the longest list is reported.
//
//   upload_enqueue_bench [rounds]   (default 3)
#include "common/uuid.h"
#include "native_upload/upload_commands.h"
#include "queue_fixture.h"
#include "transfer_queue/queue_json.h"
#include "transfer_queue/transfer_checks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

using queue_testing::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Feeds one set of chunk files to the upload queue again and again: each round reads and hashes
// the chunks in a plain loop, enqueues them alone, then enqueues them once more while a second
// thread keeps listing the queue. Between enqueues it deletes the handles' pin files, so that the
// same chunks can be taken under a new id. The medians over the rounds give the ratio and the
// verdict. An unexpected result aborts the program.
double millis_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class Bench : public queue_testing::QueueFixture {
public:
    // The fixture's test entry point, left empty: main constructs Bench itself and calls run, with
    // no test runner involved.
    void TestBody() override {}
    void run(int rounds) {
        const std::uint64_t total = 128ULL * transfer_queue::kChunkSize;
        auto handles = write_chunks(total);
        auto queue = open(transfer_queue::QueueKind::upload);
        if (!native_upload::upload_command(queue, "setUploadScope", queue_testing::scope_request()))
            std::abort();

        std::vector<double> enqueued, hashed, worst_list;
        for (int round = 0; round < rounds; ++round) {
            auto start = Clock::now();
            // Adds up the lengths of the hex digests, 64 for each chunk, so 8192 for 128 chunks.
            // Checking the sum below makes the loop's results count for something, so the hashing
            // cannot be optimised away.
            std::size_t digits = 0;
            for (const std::string& handle : handles)
                digits +=
                    transfer_queue::sha256_hex(queue_testing::read_file(root_ / (handle + ".bin")))
                        .size();
            hashed.push_back(millis_since(start));
            if (digits != 64 * handles.size())
                std::abort();

            // Alone first, for the ratio; then again with the lister, for its latency.
            const std::string alone = common::new_uuid_v4();
            start = Clock::now();
            auto first = native_upload::upload_command(queue, "enqueueUpload",
                                                       upload_request(alone, total, handles));
            enqueued.push_back(millis_since(start));
            if (!first)
                std::abort();
            for (const std::string& handle : handles)
                fs::remove(root_ / (handle + ".upload-pin.json"));

            std::atomic<bool> done{false};
            double worst = 0;
            std::thread lister([&] {
                // The lister opens a queue object of its own, so the two threads do not share
                // `queue`.
                auto lister_queue = open(transfer_queue::QueueKind::upload);
                while (!done.load()) {
                    auto list_start = Clock::now();
                    if (!native_upload::upload_command(lister_queue, "listUploads", json::object()))
                        std::abort();
                    // `worst` is a plain double: only the lister writes it while running, and the
                    // main thread reads it after the join.
                    worst = std::max(worst, millis_since(list_start));
                }
            });
            const std::string id = common::new_uuid_v4();
            auto answer = native_upload::upload_command(queue, "enqueueUpload",
                                                        upload_request(id, total, handles));
            // Set and joined before the answer is looked at, so the lister ends whether the
            // enqueue worked or not. A list already under way still finishes and counts.
            done = true;
            lister.join();
            if (!answer) {
                std::fprintf(stderr, "enqueue failed: %s\n", answer.error().c_str());
                std::abort();
            }
            worst_list.push_back(worst);
            // The next round takes the same handles under a new id.
            for (const std::string& handle : handles)
                fs::remove(root_ / (handle + ".upload-pin.json"));
        }
        std::sort(enqueued.begin(), enqueued.end());
        std::sort(hashed.begin(), hashed.end());
        std::sort(worst_list.begin(), worst_list.end());
        // Index size / 2 is the middle of an odd number of rounds (1 of 0 to 2 for three) and the
        // upper middle of an even one.
        double e = enqueued[enqueued.size() / 2], h = hashed[hashed.size() / 2];
        std::printf("enqueue of 1 GiB (128 chunks): median %.0f ms\n", e);
        std::printf("read + sha256 loop:            median %.0f ms\n", h);
        // The median of each round's longest list, not the longest of the whole run.
        double longest = worst_list[worst_list.size() / 2];
        std::printf("ratio %.2f (goal: within 1.3)\n", e / h);
        std::printf("longest list meanwhile:        median %.0f ms (goal: under 1000)\n", longest);
        std::printf("goal %s\n", e / h <= 1.3 && longest < 1000 ? "met" : "missed");
    }
};

} // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    Bench bench;
    // Zero, a negative number or text that atoi cannot read becomes one round, since the medians
    // need at least one entry.
    bench.run(std::max(rounds, 1));
    return 0;
}
