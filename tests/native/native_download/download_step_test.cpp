// A download attempt against chunk answers no faithful relay gives: a body longer than the
// length it announced must not reach the data file as if it were the chunk. A command between
// two blocks of a chunk stops the attempt at the next block. A chunk held from an earlier attempt
// counts only once its file hashes as recorded.
#include "fake_transport.h"
#include "queue_fixture.h"

#include "common/uuid.h"
#include "native_download/download_commands.h"
#include "native_download/download_step.h"
#include "transfer_queue/queue_json.h"
#include "transfer_queue/transfer_checks.h"

#include <algorithm>
#include <utility>

namespace queue_testing {
namespace {

namespace tq = transfer_queue;
using tq::QueueKind;

// Each test enqueues a file, runs one or more steps against a scripted transport and reads the
// outcome from the record on disk. The scope is set in the constructor because an enqueue without
// it would leave the record paused.
class DownloadStepTest : public QueueFixture {
protected:
    DownloadStepTest() : queue_(open(QueueKind::download)) {
        EXPECT_TRUE(native_download::download_command(queue_, "setDownloadScope", scope_request()));
    }

    // Returns the stored record and not the command's item, which lacks the epoch and token; the
    // step takes this record as its snapshot. item.error() is evaluated only if the expectation
    // fails.
    json enqueue(const std::string& id, std::uint64_t byte_length = 10) {
        json request = {{"descriptor", descriptor(id, byte_length)},
                        {"destination", kDestination},
                        {"vaultId", kVault},
                        {"serverToken", kToken},
                        {"requested", true}};
        auto item = native_download::download_command(queue_, "enqueueDownload", request);
        EXPECT_TRUE(item) << item.error();
        return json::parse(read_file(download_dir() / (id + ".json")));
    }

    // A relay holding one file ready: its item, and each chunk announced as `envelope` (its
    // length and hash) with `body` sent.
    static FakeTransport::Script relay(const std::string& id, std::uint64_t byte_length,
                                       const std::string& envelope, const std::string& body) {
        // Captures by value, because the script is called after the arguments it was built from
        // may be gone.
        return [=](const relay_http::Request& request) {
            if (request.url == std::string(kDestination) + "/" + id) {
                json item = descriptor(id, byte_length);
                item["status"] = "ready";
                return json_reply(200, json({{"item", item}}).dump());
            }
            return chunk_reply(envelope, body);
        };
    }

    // Length and hash come from envelope alone, so a test can send a body that disagrees with what
    // the head announced.
    static FakeReply chunk_reply(const std::string& envelope, const std::string& body) {
        FakeReply reply;
        reply.head.status = 200;
        reply.head.content_length = envelope.size();
        reply.head.headers = {{"x-tarnwick-sha256", tq::sha256_hex(envelope)}};
        reply.body = body;
        return reply;
    }

    tq::QueueContext queue_;
};

// Ten plain bytes make a 42-byte envelope: 4 of magic and 38 more. In the second case 43 bytes
// arrive, and the first 42 would hash correctly, so the refusal must come from the surplus and not
// from the hash.
TEST_F(DownloadStepTest, AChunkBodyBeyondItsAnnouncedLengthIsRefused) {
    struct Case {
        const char* name;
        std::size_t extra; // bytes sent beyond the announced length
        const char* state;
        const char* error;
    };
    const Case cases[] = {
        {"the announced length exactly", 0, "downloaded", nullptr},
        {"one byte beyond it", 1, "blocked", "invalid_transfer_chunk"},
        {"a block beyond it", relay_http::kBlockBytes, "blocked", "invalid_transfer_chunk"},
    };
    for (const Case& c : cases) {
        const std::string id = common::new_uuid_v4();
        json snapshot = enqueue(id);
        const std::string envelope = "TWT1" + std::string(38, 'e');
        FakeTransport transport(relay(id, 10, envelope, envelope + std::string(c.extra, 'x')));
        // A true result means only that the step ran to an end; a blocked download gives it too,
        // so the verdict is read from the record.
        ASSERT_TRUE(native_download::run_download_step(queue_, transport, snapshot)) << c.name;
        json record = json::parse(read_file(download_dir() / (id + ".json")));
        EXPECT_EQ(record.at("state"), c.state) << c.name;
        if (c.error) {
            EXPECT_EQ(record.at("lastError"), c.error) << c.name;
            EXPECT_EQ(record.at("downloadedChunks"), json::array()) << c.name;
            // Nothing past the announced length was taken in.
            EXPECT_LE(transport.body_bytes_taken, envelope.size()) << c.name;
        }
    }
}

// The answer object is itself one level, so kAnswerDepth - 1 arrays just fit and kAnswerDepth
// arrays are one too many. At two brackets a level, 74,000 arrays take 148,000 bytes, which stays
// under the size cap and leaves depth as the cause.
TEST_F(DownloadStepTest, AnItemAnswerNestedDeeperThanTheBoundIsRefusedUnparsed) {
    struct Case {
        const char* name;
        std::size_t arrays; // inside the answer object
        const char* state;
        const char* error;
    };
    const Case cases[] = {
        // As deep as a valid text inside the item answer's cap of 150,000 bytes can nest.
        {"74,000 levels deep", 74000, "blocked", "invalid_transfer_response"},
        {"one level past an answer's bound", tq::kAnswerDepth, "blocked",
         "invalid_transfer_response"},
        {"as deep as an answer may be", tq::kAnswerDepth - 1, "downloaded", nullptr},
    };
    for (const Case& c : cases) {
        const std::string id = common::new_uuid_v4();
        json snapshot = enqueue(id);
        const std::string envelope = "TWT1" + std::string(38, 'e');
        FakeTransport transport([&](const relay_http::Request& request) {
            FakeReply reply = relay(id, 10, envelope, envelope)(request);
            if (request.url.ends_with("/chunks/0"))
                return reply;
            // Removes the object's closing brace so that the nested member can be appended before
            // a new one. Chunk replies are returned above unaltered.
            reply.body.pop_back();
            return json_reply(200, reply.body + R"(,"deep":)" + nested_arrays(c.arrays) + "}");
        });
        ASSERT_TRUE(native_download::run_download_step(queue_, transport, snapshot)) << c.name;
        json record = json::parse(read_file(download_dir() / (id + ".json")));
        EXPECT_EQ(record.at("state"), c.state) << c.name;
        if (c.error) {
            EXPECT_EQ(record.at("lastError"), c.error) << c.name;
            EXPECT_EQ(transport.requests.size(), 1u) << c.name << ": a chunk was asked for";
        }
    }
}

// The step checks its course before each block; the check skips its parse when the bytes it
// read are the ones it read last, so a change of either file must still be seen at once.
TEST_F(DownloadStepTest, ACommandBetweenTwoBlocksStopsTheChunkAtTheNext) {
    struct Case {
        const char* name;
        const char* operation;
        const char* reason;
    };
    const Case cases[] = {
        {"a pause", "pauseDownload", "user"},
        {"a change of sync space", "setDownloadScope", "scope"},
    };
    // With the 32 envelope bytes the body is longer than three blocks, so plenty is left to read
    // when the command arrives after the first.
    const std::uint64_t plain = 3 * relay_http::kBlockBytes;
    const std::string envelope = "TWT1" + std::string(plain + 28, 'e');
    for (const Case& c : cases) {
        const std::string id = common::new_uuid_v4();
        const json command =
            c.operation == std::string("pauseDownload")
                ? json{{"id", id}, {"destination", kDestination}, {"vaultId", kVault}}
                : scope_request(kDestination, kOtherVault);
        // Set again for each case, because the scope case leaves the queue on kOtherVault, which
        // no longer matches the next enqueue.
        ASSERT_TRUE(native_download::download_command(queue_, "setDownloadScope", scope_request()));
        json snapshot = enqueue(id, plain);
        FakeTransport transport(relay(id, plain, envelope, envelope));
        transport.after_block = [&](std::size_t taken) {
            // Acts once, when exactly one block has been taken. The lock lives until the hook
            // returns and so covers the whole command. A failed ASSERT leaves only this lambda,
            // not the test.
            if (taken != relay_http::kBlockBytes)
                return;
            auto lock = tq::lock_queue(queue_);
            ASSERT_TRUE(lock);
            ASSERT_TRUE(native_download::download_command(queue_, c.operation, command)) << c.name;
        };
        ASSERT_TRUE(native_download::run_download_step(queue_, transport, snapshot)) << c.name;
        EXPECT_EQ(transport.body_bytes_taken, relay_http::kBlockBytes) << c.name;
        json record = json::parse(read_file(download_dir() / (id + ".json")));
        EXPECT_EQ(record.at("state"), "paused") << c.name;
        EXPECT_EQ(record.at("pauseReason"), c.reason) << c.name;
        EXPECT_EQ(record.at("downloadedChunks"), json::array()) << c.name;
        // The stop keeps the pending chunk's handle and its partial file, which holds just the one
        // block written before the command.
        const std::string handle = record.at("pendingChunk").at("handle");
        EXPECT_EQ(fs::file_size(root_ / (handle + ".bin")), relay_http::kBlockBytes) << c.name;
    }
}

// The first step leaves chunk 0 held, its file is then damaged in place, and a second step has to
// judge it. The file spans two chunks, kChunkSize bytes and 10 more, so that one can be held while
// the other is still missing.
TEST_F(DownloadStepTest, AHeldChunkCountsOnlyWhenItsFileHashesAsRecorded) {
    struct Case {
        const char* name;
        void (*damage)(std::string& bytes);
        const char* error;
    };
    // The changed byte lies beyond the first block, so hashing only the start of the file would
    // miss it. Overwriting the magic spoils the hash as well, yet invalid_transfer_chunk must be
    // the error reported.
    const Case cases[] = {
        {"untouched", [](std::string&) {}, nullptr},
        {"a byte changed past the first block",
         [](std::string& bytes) { bytes[relay_http::kBlockBytes + 5] ^= 1; },
         "transfer_local_chunk_missing"},
        {"no envelope magic", [](std::string& bytes) { bytes[0] = 'X'; }, "invalid_transfer_chunk"},
        {"one byte longer", [](std::string& bytes) { bytes += 'x'; },
         "transfer_local_chunk_missing"},
    };
    const std::uint64_t plain = tq::kChunkSize + 10;
    const std::string first = "TWT1" + std::string(tq::kChunkSize + 28, 'a');
    const std::string second = "TWT1" + std::string(38, 'b');
    for (const Case& c : cases) {
        const std::string id = common::new_uuid_v4();
        json snapshot = enqueue(id, plain);
        // std::exchange yields true once and false from then on: the first request for chunk 1
        // gets a 503, which leaves the record in waiting_network, and the next one gets the chunk.
        bool second_fails = true;
        FakeTransport transport([&](const relay_http::Request& request) {
            if (request.url.ends_with("/chunks/0"))
                return chunk_reply(first, first);
            if (request.url.ends_with("/chunks/1"))
                return std::exchange(second_fails, false) ? json_reply(503, "{}")
                                                          : chunk_reply(second, second);
            return relay(id, plain, first, first)(request);
        });
        ASSERT_TRUE(native_download::run_download_step(queue_, transport, snapshot)) << c.name;
        json held = json::parse(read_file(download_dir() / (id + ".json")));
        ASSERT_EQ(held.at("state"), "waiting_network") << c.name;
        ASSERT_EQ(held.at("downloadedChunks").size(), 1u) << c.name;
        const fs::path data =
            root_ / (held.at("downloadedChunks")[0].at("handle").get<std::string>() + ".bin");
        std::string bytes = read_file(data);
        c.damage(bytes);
        write_file(data, bytes);

        // Forgets the first step's requests, among them the proper fetch of chunk 0. What remains
        // shows that a damaged chunk blocks the download and is not fetched again.
        transport.requests.clear();
        ASSERT_TRUE(native_download::run_download_step(queue_, transport, held)) << c.name;
        json record = json::parse(read_file(download_dir() / (id + ".json")));
        const bool fetched_again =
            std::any_of(transport.requests.begin(), transport.requests.end(),
                        [](const std::string& r) { return r.ends_with("/chunks/0"); });
        EXPECT_FALSE(fetched_again) << c.name;
        if (!c.error) {
            EXPECT_EQ(record.at("state"), "downloaded") << c.name;
            continue;
        }
        EXPECT_EQ(record.at("state"), "blocked") << c.name;
        EXPECT_EQ(record.at("lastError"), c.error) << c.name;
    }
}

} // namespace
} // namespace queue_testing
