// A download attempt against chunk answers no faithful relay gives: a body longer than the
// length it announced must not reach the data file as if it were the chunk.
#include "fake_transport.h"
#include "queue_fixture.h"

#include "common/uuid.h"
#include "native_download/download_commands.h"
#include "native_download/download_step.h"

#include <openssl/sha.h>

namespace queue_testing {
namespace {

namespace tq = transfer_queue;
using tq::QueueKind;

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

class DownloadStepTest : public QueueFixture {
protected:
    DownloadStepTest() : queue_(open(QueueKind::download)) {
        EXPECT_TRUE(native_download::download_command(queue_, "setDownloadScope", scope_request()));
    }

    json enqueue(const std::string& id) {
        json request = {{"descriptor", descriptor(id, 10)},
                        {"destination", kDestination},
                        {"vaultId", kVault},
                        {"serverToken", kToken},
                        {"requested", true}};
        auto item = native_download::download_command(queue_, "enqueueDownload", request);
        EXPECT_TRUE(item) << item.error();
        return json::parse(read_file(download_dir() / (id + ".json")));
    }

    tq::QueueContext queue_;
};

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
        FakeTransport transport([&](const relay_http::Request& request) {
            if (request.url == std::string(kDestination) + "/" + id) {
                json item = descriptor(id, 10);
                item["status"] = "ready";
                return json_reply(200, json({{"item", item}}).dump());
            }
            FakeReply reply;
            reply.head.status = 200;
            reply.head.content_length = envelope.size();
            reply.head.headers = {{"x-tarnwick-sha256", sha256_hex(envelope)}};
            reply.body = envelope + std::string(c.extra, 'x');
            return reply;
        });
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

} // namespace
} // namespace queue_testing
