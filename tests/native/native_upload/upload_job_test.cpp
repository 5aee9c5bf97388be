// The upload job against answers a relay should never give: what it refuses, and that it
// refuses them before reading what it need not read.
#include "fake_transport.h"
#include "queue_fixture.h"

#include "common/uuid.h"
#include "native_upload/upload_job.h"
#include "native_upload/upload_outcome.h"
#include "transfer_queue/clock.h"

namespace queue_testing {
namespace {

namespace tq = transfer_queue;
using tq::QueueKind;

// The largest answer body the job takes. The tests use this size and one byte more, so it has to
// equal the job's own limit.
constexpr std::size_t kAnswerLimit = 300000;

// `item` padded with a filler field to exactly `bytes` bytes of JSON.
std::string padded(json body, std::size_t bytes) {
    // Measuring with an empty filler counts its key, quotes and comma. {"a":1} becomes
    // {"a":1,"filler":""} with 19 bytes, so a target of 25 adds six x, each one byte in JSON. The
    // target must not be below the measured size, or the unsigned subtraction wraps.
    body["filler"] = "";
    std::string text = body.dump();
    body["filler"] = std::string(bytes - text.size(), 'x');
    return body.dump();
}

// Runs the job function directly on a record placed on disk, with a fake transport playing the
// relay, so no command or worker takes part.
class UploadJobTest : public QueueFixture {
protected:
    UploadJobTest() : queue_(open(QueueKind::upload)) {
        // Written as a file because no command runs here to set the scope.
        write_file(upload_dir() / "scope.json", scope_request().dump());
    }

    // A record as the worker saves it before a job: one chunk of ten bytes.
    json put_uploading() {
        std::string id = common::new_uuid_v4();
        json record = {{"id", id},
                       {"destination", kDestination},
                       {"vaultId", kVault},
                       {"serverToken", kToken},
                       {"descriptor", descriptor(id, 10)},
                       {"chunks", json::array({{{"index", 0}, {"handle", write_chunk(10)}}})},
                       {"epoch", 1},
                       {"attempts", 0},
                       {"state", "uploading"},
                       {"total", 10},
                       {"loaded", 0},
                       {"nextAttemptAt", 0}};
        put_record(upload_dir(), record);
        return record;
    }

    tq::QueueContext queue_;
};

// The relay's item echo of the record's file, with every chunk held.
json held_item(const json& record, const char* status) {
    // Starting from the descriptor makes the echo agree with the record on id and sizes, so a case
    // fails for its own fault and not for a mismatched item.
    json item = record.at("descriptor");
    item["status"] = status;
    // Becomes the array [0]: the one chunk is already held, and the job can go from create
    // straight to complete.
    item["uploadedChunks"] = {0};
    return item;
}

TEST_F(UploadJobTest, CreateAnswersItRefusesAndTheOneItTakes) {
    struct Case {
        const char* name;
        std::function<FakeReply(const json& record)> create;
        const char* error; // nullptr: the job completes
        std::size_t requests;
        // True where the status or the announced length alone settles the answer, so that no body
        // byte may be taken.
        bool body_unread;
    };
    const Case cases[] = {
        {"a redirect is an answer, not followed",
         [](const json&) {
             FakeReply reply = json_reply(301, "");
             // The target is given so that following it would show up as a second request.
             reply.head.headers = {{"location", "http://127.0.0.1:9/elsewhere"}};
             return reply;
         },
         "transfer_http_301", 1, true},
        {"one byte over the cap, announced",
         [](const json& r) {
             // The length is known from the head, so the refusal needs no reading. Without the
             // announcement, in the next case, the excess shows only while the body is read.
             return json_reply(200,
                               padded({{"item", held_item(r, "uploading")}}, kAnswerLimit + 1));
         },
         "transfer_response_too_large", 1, true},
        {"one byte over the cap, read",
         [](const json& r) {
             return json_reply(200, padded({{"item", held_item(r, "uploading")}}, kAnswerLimit + 1),
                               false);
         },
         "transfer_response_too_large", 1, false},
        {"an empty success", [](const json&) { return json_reply(200, ""); },
         "invalid_transfer_response", 1, false},
        {"exactly the cap, unannounced",
         [](const json& r) {
             return json_reply(200, padded({{"item", held_item(r, "uploading")}}, kAnswerLimit),
                               false);
         },
         nullptr, 2, false},
    };
    for (const Case& c : cases) {
        json record = put_uploading();
        FakeTransport transport([&](const relay_http::Request& request) {
            // Create is posted to the destination itself. As the chunk is held, the one other
            // request expected is the completion.
            if (request.url == std::string(kDestination))
                return c.create(record);
            return json_reply(
                200,
                json({{"item", held_item(record, "ready")}, {"serverTime", 1700000000000}}).dump());
        });
        native_upload::UploadJobContext job{&queue_, &transport, record};
        auto outcome = native_upload::run_upload_job(job);
        if (c.error) {
            ASSERT_FALSE(outcome) << c.name;
            EXPECT_EQ(outcome.error(), c.error) << c.name;
        } else {
            // The text after the check is built only when it fails, so `error()` is not called on
            // a success.
            EXPECT_TRUE(outcome) << c.name << ": " << outcome.error();
        }
        // A refused create must end the job after one request. The accepted one makes two, create
        // and complete.
        EXPECT_EQ(transport.requests.size(), c.requests) << c.name;
        EXPECT_EQ(transport.requests.front(), "POST " + std::string(kDestination)) << c.name;
        if (c.body_unread)
            EXPECT_EQ(transport.body_bytes_taken, 0u) << c.name;
    }
}

TEST_F(UploadJobTest, AServerWaitWithAnErrorBodyPastTheCapIsKept) {
    struct Case {
        long status;
        bool announced;
    };
    // 400,000 bytes, well past the limit. The status and the wait must still count, and must not
    // be replaced by an error about the size.
    const std::string body(kAnswerLimit + 100000, 'x');
    for (const Case& c : {Case{429, true}, Case{429, false}, Case{503, true}, Case{503, false}}) {
        const std::string name = std::to_string(c.status) + (c.announced ? " announced" : "");
        json record = put_uploading();
        FakeTransport transport([&](const relay_http::Request&) {
            FakeReply reply = json_reply(c.status, body, c.announced);
            reply.head.headers = {{"retry-after", "120"}};
            return reply;
        });
        // Taken before the job runs, so it is a lower bound for the moment from which the job
        // counts the wait.
        const std::uint64_t before = tq::now_millis();
        native_upload::UploadJobContext job{&queue_, &transport, record};
        auto outcome = native_upload::run_upload_job(job);
        ASSERT_FALSE(outcome) << name;
        EXPECT_EQ(outcome.error(), "transfer_http_" + std::to_string(c.status)) << name;
        // The rest of the body may be left unread, but reading must not go past the limit.
        EXPECT_LE(transport.body_bytes_taken, kAnswerLimit) << name;
        // The job itself saves the wait in the record; no outcome has been written back at this
        // point.
        auto stored = tq::read_transfer_record(queue_, record.at("id").get<std::string>());
        ASSERT_TRUE(stored) << name;
        // The header gives seconds and the record holds milliseconds: 120 becomes 120,000, added
        // to the time of the answer.
        EXPECT_GE(tq::field_u64(*stored, "serverRetryAt"), before + 120000) << name;
        EXPECT_EQ(stored->at("serverRetryCode"), outcome.error()) << name;
        EXPECT_EQ(stored->at("serverRetryBlocked"), false) << name;
    }
}

// The relay's answer text to each request of a one-chunk upload it did not hold yet; the
// answer to the `spoiled` request ("create", "chunk" or "complete") also carries `arrays`
// nested arrays.
std::string relay_answer(const relay_http::Request& request, const json& record,
                         const std::string& spoiled, std::size_t arrays) {
    // The three requests are told apart by URL: the destination itself is create, a `/complete`
    // ending is the completion, and the rest is the chunk.
    const bool create = request.url == std::string(kDestination);
    const bool complete = request.url.ends_with("/complete");
    json answer = {{"item", held_item(record, complete ? "ready" : "uploading")}};
    // No chunk is held yet, which makes the job send it. Without this the chunk request, and its
    // spoiled answer, would not occur.
    if (create)
        answer["item"]["uploadedChunks"] = json::array();
    if (complete)
        answer["serverTime"] = 1700000000000;
    std::string text = answer.dump();
    if (spoiled != (create ? "create" : complete ? "complete" : "chunk"))
        return text;
    // Works on the text: the closing brace is cut off and a member added, so {"a":1} becomes
    // {"a":1,"deep":[[]]} for two arrays. The deep value never has to be built as a json object
    // here.
    text.pop_back();
    return text + R"(,"deep":)" + nested_arrays(arrays) + "}";
}

TEST_F(UploadJobTest, AnswersNestedDeeperThanTheBoundAreRefusedUnparsed) {
    struct Case {
        const char* name;
        const char* spoiled;
        // The answer object is one level itself, so 99,999 arrays make 100,000 levels.
        std::size_t arrays; // inside the answer object
        const char* error;  // nullptr: the job completes
    };
    // The last two cases sit on either side of the bound: `kAnswerDepth` arrays plus the object
    // are one level too many, one array fewer is exactly as deep as allowed.
    const Case cases[] = {
        {"a create answer 100,000 levels deep", "create", 99999, "invalid_transfer_response"},
        {"a chunk answer 100,000 levels deep", "chunk", 99999, "invalid_transfer_response"},
        {"a complete answer 100,000 levels deep", "complete", 99999, "invalid_transfer_response"},
        {"a complete answer one level past an answer's bound", "complete", tq::kAnswerDepth,
         "invalid_transfer_response"},
        {"a complete answer as deep as an answer may be", "complete", tq::kAnswerDepth - 1,
         nullptr},
    };
    for (const Case& c : cases) {
        json record = put_uploading();
        FakeTransport transport([&](const relay_http::Request& request) {
            return json_reply(200, relay_answer(request, record, c.spoiled, c.arrays));
        });
        native_upload::UploadJobContext job{&queue_, &transport, record};
        auto outcome = native_upload::run_upload_job(job);
        if (c.error) {
            ASSERT_FALSE(outcome) << c.name;
            EXPECT_EQ(outcome.error(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
        // Kept whole in the record, the answer still reads back.
        const std::string id = record.at("id");
        // The 1 is the epoch `put_uploading` wrote; with another one the outcome would be dropped.
        ASSERT_TRUE(native_upload::record_upload_success(queue_, id, 1, *outcome)) << c.name;
        // Stored under `response`, the answer lies one level deeper in the record than it arrived,
        // so loading the queue must allow for more depth than an answer may have.
        auto loaded = tq::load_queue(queue_);
        ASSERT_TRUE(loaded) << c.name << ": " << loaded.error();
        EXPECT_EQ(tq::read_transfer_record(queue_, id)->at("response"), *outcome) << c.name;
    }
}

} // namespace
} // namespace queue_testing
