// The write-back of a job's outcome: the retry policy, and outcomes a command has overtaken.
#include "queue_fixture.h"

#include "common/uuid.h"
#include "native_upload/upload_outcome.h"
#include "transfer_queue/clock.h"

namespace queue_testing {
namespace {

namespace tq = transfer_queue;
using native_upload::record_upload_failure;
using native_upload::record_upload_success;
using tq::QueueKind;

TEST(UploadRetry, TheBackOffOfThePinnedId) {
    const char* id = "00000000-0000-4000-8000-000000000000";
    // Each delay is 1000 doubled per attempt plus an offset below 250: the second is 2000 + 150.
    // The sixth would start at 32000, so from there on the cap of 30000 shows. The offset does not
    // vary between runs for a fixed id, which is why literals work.
    const std::uint64_t expected[] = {1238, 2150, 4062, 8225, 16137, 30000, 30000};
    for (std::uint64_t attempts = 1; attempts <= 7; ++attempts)
        EXPECT_EQ(native_upload::upload_retry_delay(id, attempts), expected[attempts - 1])
            << attempts;
}

TEST(UploadRetry, WhichCodesAreWorthARetry) {
    // Besides network errors, 408, 429 and numbers from 500 up count as passing trouble. The
    // number may have one leading plus and goes up to 65535, the largest 16-bit value.
    for (const char* code : {"transfer_network_error", "transfer_http_408", "transfer_http_429",
                             "transfer_http_500", "transfer_http_+503", "transfer_http_65535"})
        EXPECT_TRUE(native_upload::is_retryable_upload_error(code)) << code;
    // 499 is just below the retried range and 65536 just above what fits. The malformed ones, with
    // no digits, two signs, a minus or a letter O for a zero, count as final.
    for (const char* code :
         {"transfer_http_404", "transfer_http_499", "transfer_http_65536", "transfer_http_",
          "transfer_http_++500", "transfer_http_-500", "transfer_http_5O0", "transfer_not_ready",
          "invalid_transfer_response"})
        EXPECT_FALSE(native_upload::is_retryable_upload_error(code)) << code;
}

// Calls the write-back functions directly on records placed on disk, as if a job started at epoch
// 3 had just ended.
class UploadOutcomeTest : public QueueFixture {
protected:
    UploadOutcomeTest() : queue_(open(QueueKind::upload)) {
        write_file(upload_dir() / "scope.json", scope_request().dump());
    }
#ifdef TARNWICK_TEST_BUILD
    // The test clock is global and would stay pinned for the tests that follow. A destructor also
    // runs when an assertion leaves the test early.
    ~UploadOutcomeTest() override {
        tq::set_test_clock(std::nullopt);
    }
#endif

    // The given fields replace the defaults. Epoch 3 is the number the tests pass back as the
    // job's own, so a case that raises it makes the job outdated.
    std::string put_upload(const json& fields, std::string id = common::new_uuid_v4()) {
        json record = {
            {"id", id},          {"destination", kDestination}, {"vaultId", kVault}, {"epoch", 3},
            {"attempts", 0},     {"state", "uploading"},        {"total", 10},       {"loaded", 0},
            {"nextAttemptAt", 0}};
        // An argument of {} arrives as a null json and not as an empty object, and `update` throws
        // on null.
        if (fields.is_object())
            record.update(fields);
        put_record(upload_dir(), record);
        return id;
    }
    json stored(const std::string& id) {
        return json::parse(read_file(upload_dir() / (id + ".json")));
    }

    tq::QueueContext queue_;
};

// The clock is pinned only in test builds.
#ifdef TARNWICK_TEST_BUILD
TEST_F(UploadOutcomeTest, EightFailuresInARowBlock) {
    // The delay depends on the id, so this must be the id of the back-off test for the same
    // numbers to hold.
    const std::string id = put_upload({}, "00000000-0000-4000-8000-000000000000");
    const std::int64_t now = 1700000000000;
    tq::set_test_clock(now);
    const std::uint64_t expected[] = {1238, 2150, 4062, 8225, 16137, 30000, 30000};
    for (std::uint64_t attempts = 1; attempts <= 7; ++attempts) {
        // The record is not put back to uploading between calls; a waiting record at the same
        // epoch still takes the next failure and counts it.
        ASSERT_TRUE(record_upload_failure(queue_, "transfer_http_500", id, 3));
        json record = stored(id);
        EXPECT_EQ(record.at("state"), "waiting_network");
        EXPECT_EQ(record.at("attempts"), attempts);
        EXPECT_EQ(record.at("nextAttemptAt").get<std::uint64_t>() - now, expected[attempts - 1]);
    }
    // The eighth failure is counted as well, but ends the retries: no next time is set, although
    // the code itself is one worth retrying.
    ASSERT_TRUE(record_upload_failure(queue_, "transfer_http_500", id, 3));
    json record = stored(id);
    EXPECT_EQ(record.at("state"), "blocked");
    EXPECT_EQ(record.at("attempts"), 8);
    EXPECT_EQ(record.at("nextAttemptAt"), 0);
    EXPECT_EQ(record.at("lastError"), "transfer_http_500");
}

TEST_F(UploadOutcomeTest, FailuresTable) {
    const std::int64_t now = 1700000000000;
    tq::set_test_clock(now);
    struct Case {
        const char* name;
        json fields;
        const char* code;
        const char* state;
        std::uint64_t attempts;
        std::int64_t next; // -1: between now + 1000 and now + 1250
    };
    // The first case shows that a final code blocks without using up the attempts. In the third,
    // the server's wait of 600,000 ms is later than the own back-off of about a second. In the
    // last, 429 would be retried if the server's wait were not marked as blocked.
    const Case cases[] = {
        {"a final code at once", {}, "transfer_http_404", "blocked", 1, 0},
        {"a network error", {}, "transfer_network_error", "waiting_network", 1, -1},
        {"the server's later wait wins",
         {{"serverRetryAt", now + 600000}},
         "transfer_http_503",
         "waiting_network",
         1,
         now + 600000},
        {"a blocked server wait",
         {{"serverRetryBlocked", true}},
         "transfer_http_429",
         "blocked",
         1,
         0},
    };
    for (const Case& c : cases) {
        const std::string id = put_upload(c.fields);
        ASSERT_TRUE(record_upload_failure(queue_, c.code, id, 3)) << c.name;
        json record = stored(id);
        EXPECT_EQ(record.at("state"), c.state) << c.name;
        EXPECT_EQ(record.at("attempts"), c.attempts) << c.name;
        std::int64_t next = record.at("nextAttemptAt").get<std::int64_t>();
        // These ids are random, so the offset is not known and only its range can be checked.
        if (c.next < 0)
            EXPECT_TRUE(next >= now + 1000 && next <= now + 1250) << c.name << ": " << next;
        else
            EXPECT_EQ(next, c.next) << c.name;
    }
}
#endif

TEST_F(UploadOutcomeTest, OvertakenOutcomesAreDropped) {
    const json scope_changed = {{"destination", kOtherDestination}};
    struct Case {
        const char* name;
        json fields;
    };
    // The first two differ from the job in their epoch. The third keeps epoch 3, so the scope
    // alone has to stop it.
    const Case cases[] = {
        {"paused by the user (epoch raised)", {{"state", "paused"}, {"epoch", 4}}},
        {"cancelled", {{"state", "cancelled"}, {"epoch", 4}}},
        {"another scope", {{"destination", kOtherDestination}}},
    };
    for (const Case& c : cases) {
        const std::string id = put_upload(c.fields);
        const json before = stored(id);
        // A dropped failure is still reported as handled, since there is nothing left for the
        // caller to do.
        ASSERT_TRUE(record_upload_failure(queue_, "transfer_http_500", id, 3)) << c.name;
        EXPECT_EQ(stored(id), before) << c.name;
        // A dropped success is an error, so the caller can tell that its result was not saved.
        auto success = record_upload_success(queue_, id, 3, json{{"item", json::object()}});
        ASSERT_FALSE(success.has_value()) << c.name;
        EXPECT_EQ(success.error(), "upload_stopped") << c.name;
        EXPECT_EQ(stored(id), before) << c.name;
    }
}

TEST_F(UploadOutcomeTest, ADuplicateKeepsItsReceiptAndLoaded) {
    // Both values differ from what a fresh record holds, so keeping the one and resetting the
    // other can be seen.
    const std::string id = put_upload({{"loaded", 4}, {"attempts", 2}});
    json receipt = {{"id", id}, {"status", "ready"}};
    auto saved = record_upload_success(queue_, id, 3, json{{"receipt", receipt}});
    ASSERT_TRUE(saved.has_value()) << saved.error();
    json record = stored(id);
    EXPECT_EQ(record.at("state"), "duplicate");
    EXPECT_EQ(record.at("receipt"), receipt);
    // Stays at 4 and is not raised to the total of 10, while the attempts go back to 0 as for a
    // finished upload.
    EXPECT_EQ(record.at("loaded"), 4);
    EXPECT_EQ(record.at("attempts"), 0);
    EXPECT_FALSE(record.contains("response"));
}

} // namespace
} // namespace queue_testing
