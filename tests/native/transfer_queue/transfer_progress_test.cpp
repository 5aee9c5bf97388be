/*
 * Tests how reported progress is kept and later merged into list items, with a test clock in place
 * of real time. A test sets the clock, records progress for a record, then merges into an empty
 * item and looks at what was added. Entries outlive a single call, so the order of steps within a
 * test matters. Without TARNWICK_TEST_BUILD no test is compiled here.
 */
#include "queue_fixture.h"

#include "transfer_queue/clock.h"
#include "transfer_queue/transfer_progress.h"

namespace queue_testing {
namespace {

namespace tq = transfer_queue;

#ifdef TARNWICK_TEST_BUILD

class ProgressTest : public ::testing::Test {
protected:
    // Runs after each test, also after a failed assertion, so a fixed time does not leak into the
    // next one. Recorded entries are not cleared here, which is why the tests use different ids.
    ~ProgressTest() override { tq::set_test_clock(std::nullopt); }

    static json record(const std::string& id, const char* state, std::uint64_t epoch,
                       bool download = false) {
        json value = {{"id", id},          {"destination", kDestination},
                      {"vaultId", kVault}, {"state", state},
                      {"epoch", epoch},    {"total", 1000}};
        if (download)
            value["downloadedChunks"] = json::array();
        return value;
    }

    // Starting from an empty object makes the result exactly what the merge added; an empty result
    // means no usable entry.
    static json merged(const json& record) {
        json item = json::object();
        tq::merge_transfer_progress(record, item);
        return item;
    }
};

TEST_F(ProgressTest, FreshEntryOfTheSameEpochMerges) {
    const std::string id = fixed_id('1');
    tq::set_test_clock(1000000);
    tq::record_transfer_progress(record(id, "uploading", 3), 400);
    struct Case {
        std::int64_t now;
        std::uint64_t epoch;
        bool merges;
    };
    const Case cases[] = {{1000000 + 1500, 3, true},
                          {1000000 + 1501, 3, false},
                          {1000000 - 20, 3, true},
                          {1000000, 4, false},
                          {1000000, 2, false}};
    // An age of 1500 still merges and 1501 does not. The third row merges after the stale one, so
    // reading a stale entry does not remove it, and a clock set back by 20 does no harm.
    for (const Case& c : cases) {
        tq::set_test_clock(c.now);
        json item = merged(record(id, "uploading", c.epoch));
        if (c.merges) {
            // The time is that of the report, not of the merge.
            EXPECT_EQ(item, (json{{"transferredLoaded", 400}, {"progressUpdatedAt", 1000000}}))
                << c.now;
        } else {
            EXPECT_EQ(item, json::object()) << c.now << " epoch " << c.epoch;
        }
    }
}

TEST_F(ProgressTest, UploadAndDownloadOfOneIdStayApart) {
    const std::string id = fixed_id('2');
    tq::set_test_clock(5000);
    tq::record_transfer_progress(record(id, "uploading", 1), 10);
    tq::record_transfer_progress(record(id, "downloading", 1, true), 20);
    EXPECT_EQ(merged(record(id, "uploading", 1)).at("transferredLoaded"), 10);
    EXPECT_EQ(merged(record(id, "downloading", 1, true)).at("transferredLoaded"), 20);
}

TEST_F(ProgressTest, ReportIsCappedAtTotalAndDroppedWhenNotRunning) {
    const std::string id = fixed_id('3');
    tq::set_test_clock(7000);
    tq::record_transfer_progress(record(id, "uploading", 1), 5000);
    EXPECT_EQ(merged(record(id, "uploading", 1)).at("transferredLoaded"), 1000);
    json without_total = record(id, "uploading", 1);
    without_total.erase("total");
    tq::record_transfer_progress(without_total, 5000);
    // A missing total caps the report at 0, and the new value replaces the earlier 1000 even
    // though it is lower.
    EXPECT_EQ(merged(record(id, "uploading", 1)).at("transferredLoaded"), 0);

    // A list that meets the record waiting drops its entry; a later report starts a new one.
    EXPECT_EQ(merged(record(id, "waiting_network", 1)), json::object());
    // Asking again in a running state proves the entry is gone; if merely hidden, it would show 0
    // here.
    EXPECT_EQ(merged(record(id, "uploading", 1)), json::object());
    tq::record_transfer_progress(record(id, "uploading", 1), 30);
    EXPECT_EQ(merged(record(id, "uploading", 1)).at("transferredLoaded"), 30);
}

#endif

} // namespace
} // namespace queue_testing
