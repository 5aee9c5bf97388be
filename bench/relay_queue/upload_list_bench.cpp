// native_upload_list over a full queue of 2000 records: 1000 acknowledged and stripped, 900
// unacknowledged finished ones, and 100 unacknowledged with full descriptors (64 KiB of sealed
// metadata and 239 chunk entries each). Against a bare loop over the same files in the same
// run: list the folder, read each file, parse it with the same JSON library.
//
//   upload_list_bench [rounds]   (default 20)
#include "common/uuid.h"
#include "native_upload/upload_commands.h"
#include "queue_fixture.h"

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

using queue_testing::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Fills an upload folder with 2000 record files, then in each round times the listUploads command
// and after it a plain read-and-parse loop over the same folder. Most of the bytes sit in the 100
// heavy records that full_record builds; the other 1900 hold only a few short fields. Both sides
// are sorted for their median and best time, and the ratio of the medians decides the verdict.
json full_record(const std::string& id) {
    json chunks = json::array();
    // 239 is the number of 8 MiB chunks that 1,999,999,999 bytes need: 238 chunks hold
    // 1,996,488,704 bytes, which is too few.
    for (int i = 0; i < 239; ++i)
        chunks.push_back(
            {{"handle", common::new_uuid_v4()}, {"index", i}, {"sha256", std::string(64, 'a')}});
    json descriptor = queue_testing::descriptor(id, 1999999999);
    // The prefix is 23 characters long (6, then 16, then a dot), so the filler brings the whole
    // string to exactly 65,536.
    descriptor["encryptedMetadata"] = "twtm1.AAAAAAAAAAAAAAAA." + std::string(65536 - 23, 'A');
    // The progress fields agree with each other: chunks 0, 1 and 2 at 8 MiB each make the
    // 25,165,824 bytes in "loaded".
    return {{"id", id},
            {"destination", queue_testing::kDestination},
            {"vaultId", queue_testing::kVault},
            {"serverToken", "tok"},
            {"descriptor", descriptor},
            {"chunks", chunks},
            {"fingerprint", std::string(64, 'f')},
            {"state", "waiting_network"},
            {"epoch", 3},
            {"attempts", 2},
            {"nextAttemptAt", 1700000000000},
            {"uploadedChunks", json::array({0, 1, 2})},
            {"loaded", 25165824},
            {"total", 1999999999},
            {"updatedAt", 1700000000000}};
}

double bare_loop(const fs::path& folder) {
    auto start = Clock::now();
    std::size_t parsed = 0;
    DIR* dir = ::opendir(folder.c_str());
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        // The suffix test also drops the "." and ".." entries. scope.json shares the suffix but is
        // not counted as a transfer record.
        if (!name.ends_with(".json") || name == "scope.json")
            continue;
        std::string bytes = queue_testing::read_file(folder / name);
        json value = json::parse(bytes);
        // Adding up the sizes uses each parsed value, so the parsing cannot be optimised away. A
        // sum of zero means that no record was read, and the run aborts.
        parsed += value.size();
    }
    ::closedir(dir);
    if (parsed == 0)
        std::abort();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class Bench : public queue_testing::QueueFixture {
public:
    // Empty because main calls run directly; the override only completes the fixture so that Bench
    // can be constructed.
    void TestBody() override {}
    void run(int rounds) {
        auto queue = open(transfer_queue::QueueKind::upload);
        // These acknowledged records must not appear in the answer, yet their files lie in the
        // folder and the bare loop reads them too.
        for (int i = 0; i < 1000; ++i)
            put_record(upload_dir(), {{"id", common::new_uuid_v4()},
                                      {"acknowledged", true},
                                      {"state", "uploaded"},
                                      {"updatedAt", i}});
        for (int i = 0; i < 900; ++i)
            put_record(upload_dir(), {{"id", common::new_uuid_v4()},
                                      {"state", "cancelled"},
                                      {"notEnqueued", true},
                                      {"destination", queue_testing::kDestination},
                                      {"vaultId", queue_testing::kVault},
                                      {"updatedAt", i}});
        for (int i = 0; i < 100; ++i)
            put_record(upload_dir(), full_record(common::new_uuid_v4()));

        std::vector<double> listed, bare;
        for (int round = 0; round < rounds; ++round) {
            auto start = Clock::now();
            auto answer = native_upload::upload_command(queue, "listUploads", json::object());
            listed.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            // Only the 900 cancelled and the 100 full records may come back. Any other count would
            // mean that the timing covers different work.
            if (!answer || answer->size() != 1000)
                std::abort();
            bare.push_back(bare_loop(upload_dir()));
        }
        std::sort(listed.begin(), listed.end());
        std::sort(bare.begin(), bare.end());
        // The vectors must be sorted by now, for the median here and for front() as the best time
        // below. With 20 rounds the median is entry 10, the upper of the two middle ones.
        double list_median = listed[listed.size() / 2], bare_median = bare[bare.size() / 2];
        std::printf("native_upload_list, 2000 records: median %.1f ms (best %.1f)\n", list_median,
                    listed.front());
        std::printf("bare read+parse loop:             median %.1f ms (best %.1f)\n", bare_median,
                    bare.front());
        double ratio = list_median / bare_median;
        std::printf("ratio %.2f (goal: within 1.5): goal %s\n", ratio,
                    ratio <= 1.5 ? "met" : "missed");
    }
};

} // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
    Bench bench;
    // At least one round always runs, because the median and front() need an entry to read.
    bench.run(std::max(rounds, 1));
    return 0;
}
