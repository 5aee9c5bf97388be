/*
 * Checks the upload queue's operations by writing records to disk, calling an operation by name
 * and reading the record back. The stored epoch is the main witness: in these tests it rises when
 * an operation changes whether a record may run, and stays the same when the operation is refused
 * or has nothing to do. The scope in scope.json decides which records may run or be resumed, so
 * many tests set it first. Pin files beside the media tie chunk files to a record and are released
 * once that record is finished and no job is running.
 */
#include "queue_fixture.h"

#include "common/uuid.h"
#include "native_upload/upload_commands.h"
#include "transfer_queue/clock.h"

#include <set>

namespace queue_testing {
namespace {

namespace tq = transfer_queue;
using tq::QueueKind;

// Binds the shared fixture to the upload queue and its command function. The tests go through
// answer_of for the reply of a successful operation and error_of for the code of a refused one.
class UploadCommandsTest : public CommandFixture {
protected:
    UploadCommandsTest() : CommandFixture(QueueKind::upload, &native_upload::upload_command) {}

    // A record as the later steps leave it, with one pinned chunk.
    std::string put_upload(const json& fields, const char* destination = kDestination) {
        std::string id = common::new_uuid_v4();
        std::string handle = common::new_uuid_v4();
        // The base values are chosen to make changes visible: epoch 4 becomes 5 after one change,
        // and attempts 2 shows whether the count was kept or reset to 0.
        json record = {{"id", id},
                       {"destination", destination},
                       {"vaultId", kVault},
                       {"serverToken", kToken},
                       {"descriptor", descriptor(id, 10)},
                       {"chunks", {{{"handle", handle}, {"index", 0}, {"sha256", "x"}}}},
                       {"fingerprint", "f"},
                       {"epoch", 4},
                       {"attempts", 2},
                       {"state", "queued"},
                       {"total", 10},
                       {"loaded", 0},
                       {"nextAttemptAt", 0},
                       {"uploadedChunks", json::array()}};
        // Replaces or adds whole top-level fields, so a test that passes chunks would replace the
        // list and lose the handle pinned below.
        record.update(fields);
        put_record(upload_dir(), record);
        // The pin names its owner as well as the handle. Release depends on that id, which is how
        // a pin of another record survives.
        write_file(root_ / (handle + ".upload-pin.json"),
                   json({{"handle", handle}, {"id", id}}).dump());
        return id;
    }
    // Takes the handle from the record as stored now, so it works while the record still has its
    // chunks. After an acknowledge they are gone and at() would throw.
    fs::path pin_of(const std::string& id) {
        return root_ /
               (stored(id).at("chunks")[0].at("handle").get<std::string>() + ".upload-pin.json");
    }
};

TEST_F(UploadCommandsTest, ClearingTheScopePausesWhatMayRun) {
    const std::string queued = put_upload({{"state", "queued"}});
    const std::string uploading = put_upload({{"state", "uploading"}});
    const std::string waiting = put_upload({{"state", "waiting_network"}});
    // This record already has the outcome that clearing the scope leads to, yet it is bumped from
    // 4 to 5 like the three that could run.
    const std::string scope_paused = put_upload({{"state", "paused"}, {"pauseReason", "scope"}});
    const std::string user_paused = put_upload({{"state", "paused"}, {"pauseReason", "user"}});
    const std::string blocked = put_upload({{"state", "blocked"}});
    const std::string uploaded = put_upload({{"state", "uploaded"}});

    json list = answer_of("setUploadScope", {{"destination", nullptr}, {"vaultId", nullptr}});
    // A cleared scope is stored as explicit nulls, not by removing the file.
    EXPECT_EQ(read_file(upload_dir() / "scope.json"), R"({"destination":null,"vaultId":null})");
    EXPECT_EQ(list.size(), 7u);
    for (const std::string& id : {queued, uploading, waiting, scope_paused}) {
        EXPECT_EQ(stored(id).at("state"), "paused");
        EXPECT_EQ(stored(id).at("pauseReason"), "scope");
        EXPECT_EQ(stored(id).at("epoch"), 5);
    }
    // A pause by the user, a block and a finished upload are not the scope's business, so these
    // records are not written.
    for (const std::string& id : {user_paused, blocked, uploaded})
        EXPECT_EQ(stored(id).at("epoch"), 4);
    EXPECT_EQ(stored(blocked).at("state"), "blocked");

    // Again: the scope-paused ones are bumped again, nothing else changes.
    answer_of("setUploadScope", json::object());
    // An empty request clears the scope just as the explicit nulls did. The queued record, now
    // paused for scope, goes from 5 to 6.
    EXPECT_EQ(stored(queued).at("epoch"), 6);
    EXPECT_EQ(stored(user_paused).at("epoch"), 4);
}

TEST_F(UploadCommandsTest, ReturningScopeResumesWithAttemptsKept) {
    answer_of("setUploadScope", scope_request(kOtherDestination));
    // Both records are written after the first scope change, so that call does not touch them and
    // their epochs start at 4.
    const std::string mine = put_upload({{"state", "paused"}, {"pauseReason", "scope"}});
    const std::string theirs = put_upload({{"state", "queued"}}, kOtherDestination);
    answer_of("setUploadScope", scope_request());
    json record = stored(mine);
    EXPECT_EQ(record.at("state"), "queued");
    EXPECT_EQ(record.at("pauseReason"), nullptr);
    // A returning scope keeps the attempts at 2, whereas an explicit resume sets them to 0.
    EXPECT_EQ(record.at("attempts"), 2);
    EXPECT_EQ(record.at("epoch"), 5);
    EXPECT_EQ(stored(theirs).at("state"), "paused");
    // Same scope again: a record of this scope that is not scope-paused is left alone.
    answer_of("setUploadScope", scope_request());
    // The first record is queued at 5 and stays there. The other belongs to a different scope and
    // is bumped on each call: 4 to 5 when it was paused, then 6.
    EXPECT_EQ(stored(mine).at("epoch"), 5);
    EXPECT_EQ(stored(theirs).at("epoch"), 6);
}

TEST_F(UploadCommandsTest, ResumeFollowsTheServersWait) {
    answer_of("setUploadScope", scope_request());
    // Read once, so that all cases and the checks on nextAttemptAt use the same base. The offsets
    // that must lie ahead are an hour or more, far longer than the test takes.
    const std::uint64_t now = tq::now_millis();
    struct Case {
        std::uint64_t retry_at;
        json code;
        const char* state;
        json last_error;
    };
    // A wait of one hour gives waiting_network and one of two days (172,800,000 ms) gives blocked.
    // With no stored code the error falls back to transfer_http_429. A time 5 ms in the past no
    // longer holds the upload back, so it is queued and the error is cleared.
    const Case cases[] = {
        {now + 3600000, "transfer_http_503", "waiting_network", "transfer_http_503"},
        {now + 3600000, nullptr, "waiting_network", "transfer_http_429"},
        {now + 2 * 86400000ULL, "transfer_http_429", "blocked", "transfer_http_429"},
        {now - 5, "transfer_http_503", "queued", nullptr},
    };
    for (const Case& c : cases) {
        // All cases start out blocked, so waiting_network and queued must come from the resume
        // itself.
        json fields = {{"state", "blocked"},
                       {"serverRetryAt", c.retry_at},
                       {"serverRetryBlocked", true},
                       {"lastError", "x"}};
        // For a null code the field is left out of the record altogether, not stored as null.
        if (!c.code.is_null())
            fields["serverRetryCode"] = c.code;
        const std::string id = put_upload(fields);
        json request = target(id);
        request["serverToken"] = "new token";
        answer_of("resumeUpload", request);
        json record = stored(id);
        EXPECT_EQ(record.at("state"), c.state) << c.retry_at - now;
        EXPECT_EQ(record.at("lastError"), c.last_error);
        // Attempts, token and epoch change in the same way whichever state the resume ends in.
        EXPECT_EQ(record.at("attempts"), 0);
        EXPECT_EQ(record.at("serverToken"), "new token");
        EXPECT_EQ(record.at("epoch"), 5);
        // Compared as a string because state is a char pointer, and == on two pointers would
        // compare addresses.
        if (std::string(c.state) == "queued") {
            EXPECT_EQ(record.at("nextAttemptAt"), 0);
            EXPECT_EQ(record.at("serverRetryBlocked"), false);
        } else {
            // While the server's wait still runs, the next attempt is set to exactly that time,
            // and the retry flag stays true even for waiting_network.
            EXPECT_EQ(record.at("nextAttemptAt"), c.retry_at);
            EXPECT_EQ(record.at("serverRetryBlocked"), true);
        }
    }
}

TEST_F(UploadCommandsTest, ResumeNeedsTheRecordsScopeAndAToken) {
    const std::string id = put_upload({{"state", "paused"}, {"pauseReason", "user"}});
    json request = target(id);
    request["serverToken"] = kToken;
    EXPECT_EQ(error_of("resumeUpload", request), "transfer_scope_changed") << "no scope.json";
    answer_of("setUploadScope", scope_request());
    // The scope now matches, so the empty token is the one fault left to report.
    request["serverToken"] = "";
    EXPECT_EQ(error_of("resumeUpload", request), "invalid_transfer_token");
    // This request has no token at all, yet the answer is about the scope, so the scope is checked
    // first.
    EXPECT_EQ(error_of("resumeUpload", target(id, kDestination, kOtherVault)),
              "transfer_scope_changed");
    // None of the three refusals wrote to the record.
    EXPECT_EQ(stored(id).at("epoch"), 4);
}

TEST_F(UploadCommandsTest, PauseThenResumeOfABlockedRecord) {
    answer_of("setUploadScope", scope_request());
    // Eight attempts and an error, so that both resets can be seen: pausing clears the error and
    // resuming sets the attempts to 0. The two steps take the epoch from 4 to 6.
    const std::string id = put_upload({{"state", "blocked"}, {"attempts", 8}, {"lastError", "e"}});
    json paused = answer_of("pauseUpload", target(id));
    EXPECT_EQ(paused.at("state"), "paused");
    EXPECT_EQ(paused.at("pauseReason"), "user");
    EXPECT_EQ(paused.at("lastError"), nullptr);
    json request = target(id);
    request["serverToken"] = kToken;
    json resumed = answer_of("resumeUpload", request);
    EXPECT_EQ(resumed.at("state"), "queued");
    EXPECT_EQ(resumed.at("attempts"), 0);
    EXPECT_EQ(stored(id).at("epoch"), 6);
}

TEST_F(UploadCommandsTest, CancelOfAnUnknownIdLeavesAMarker) {
    const std::string id = fixed_id('c');
    // No scope has been set and no record exists, and still the cancel succeeds.
    json item = answer_of("cancelUpload", target(id));
    // The whole item is compared, so an extra field would fail the test. updatedAt is copied from
    // the stored record because its value cannot be known beforehand.
    json expected = {{"id", id},
                     {"destination", kDestination},
                     {"vaultId", kVault},
                     {"state", "cancelled"},
                     {"notEnqueued", true},
                     {"acknowledged", false},
                     {"loaded", 0},
                     {"total", 0},
                     {"nextAttemptAt", 0},
                     {"transportStopped", true},
                     {"updatedAt", stored(id).at("updatedAt")}};
    EXPECT_EQ(item, expected);
    // Read from disk because list items do not carry the epoch. A new marker starts at 1.
    EXPECT_EQ(stored(id).at("epoch"), 1);
    EXPECT_EQ(answer_of("listUploads"), json::array({expected}));
    // The marker stays listed until it is acknowledged, like any finished upload.
    answer_of("acknowledgeUpload", target(id));
    EXPECT_EQ(answer_of("listUploads"), json::array());
}

TEST_F(UploadCommandsTest, CancelWhileTheJobRunsKeepsThePinsUntilItEnds) {
    const std::string id = put_upload({{"state", "uploading"}});
    // Plays the running job by holding the record's active lock. While it is held, the cancel
    // changes the state at once but has to report that the transfer has not stopped.
    auto job = tq::lock_file(queue_.queue, id + ".active.lock", tq::LockWait::try_only,
                             "native_upload_storage_error");
    // Two layers: the outer value says that locking raised no error, the inner one that the lock
    // was obtained. The test means nothing without both.
    ASSERT_TRUE(job.has_value() && job->has_value());
    json item = answer_of("cancelUpload", target(id));
    EXPECT_EQ(item.at("state"), "cancelled");
    EXPECT_EQ(item.at("transportStopped"), false);
    EXPECT_TRUE(fs::exists(pin_of(id)));
    EXPECT_EQ(error_of("acknowledgeUpload", target(id)), "native_upload_stopping");
    // Listing releases pins of finished uploads, so it is tried here too: with the job still
    // running it must leave them.
    EXPECT_EQ(answer_of("listUploads")[0].at("transportStopped"), false);
    EXPECT_TRUE(fs::exists(pin_of(id)));

    // Destroys the inner lock object, as when the job ends. The list call that follows then
    // notices this and removes the pin; no second cancel is needed.
    job->reset();
    json listed = answer_of("listUploads");
    EXPECT_EQ(listed[0].at("transportStopped"), true);
    EXPECT_FALSE(fs::exists(pin_of(id)));
}

TEST_F(UploadCommandsTest, FinishedRecordsAnswerUnchangedUntilAcknowledged) {
    answer_of("setUploadScope", scope_request());
    const std::string id = put_upload(
        {{"state", "uploaded"}, {"response", {{"item", json::object()}, {"serverTime", 5}}}});
    const json before = stored(id);
    json request = target(id);
    // A different token, so that a resume which wrongly wrote to the finished record would show up
    // in serverToken.
    request["serverToken"] = "other";
    for (const char* operation : {"pauseUpload", "resumeUpload", "cancelUpload"}) {
        json item = answer_of(operation, request);
        EXPECT_EQ(item.at("state"), "uploaded") << operation;
        json now = stored(id);
        EXPECT_EQ(now.at("epoch"), before.at("epoch")) << operation;
        EXPECT_EQ(now.at("serverToken"), kToken) << operation;
    }
    json acknowledged = answer_of("acknowledgeUpload", target(id));
    json record = stored(id);
    // Acknowledging strips the token, the chunk list, the response and the descriptor but keeps
    // the record, so a repeated acknowledge can still be answered.
    for (const char* key : {"serverToken", "chunks", "response", "descriptor"})
        EXPECT_FALSE(record.contains(key)) << key;
    EXPECT_EQ(record.at("acknowledged"), true);
    // Still 4: acknowledging does not count as a change of epoch.
    EXPECT_EQ(record.at("epoch"), 4);
    json again = answer_of("acknowledgeUpload", target(id));
    // The time of the last update may differ between the two answers, so it is removed before they
    // are compared.
    acknowledged.erase("updatedAt");
    again.erase("updatedAt");
    EXPECT_EQ(again, acknowledged);
    EXPECT_EQ(answer_of("listUploads"), json::array());
}

TEST_F(UploadCommandsTest, AcknowledgeOfALiveRecordIsRefused) {
    const std::string id = put_upload({{"state", "queued"}});
    // Compares the raw text of the file, so even a rewrite that changed just updatedAt would be
    // noticed.
    const std::string before = read_file(upload_dir() / (id + ".json"));
    EXPECT_EQ(error_of("acknowledgeUpload", target(id)), "native_upload_not_complete");
    EXPECT_EQ(read_file(upload_dir() / (id + ".json")), before);
}

TEST_F(UploadCommandsTest, ListReleasesFinishedPinsAndKeepsForeignOnes) {
    const std::string uploaded = put_upload({{"state", "uploaded"}});
    const std::string duplicate = put_upload({{"state", "duplicate"}});
    const std::string cancelled = put_upload({{"state", "cancelled"}});
    const std::string queued = put_upload({{"state", "queued"}});
    // A handle of the uploaded record pinned by someone else stays pinned.
    const std::string foreign = fixed_id('d');
    // Gives the uploaded record a second chunk whose pin names another owner. Its own first chunk
    // must be released while this one is kept.
    json record = stored(uploaded);
    record["chunks"].push_back({{"handle", foreign}, {"index", 1}, {"sha256", "y"}});
    put_record(upload_dir(), record);
    write_file(root_ / (foreign + ".upload-pin.json"),
               json({{"handle", foreign}, {"id", fixed_id('e')}}).dump());
    // A record whose chunk handle is not a handle cannot release, yet the list answers.
    const std::string broken = put_upload({{"state", "duplicate"}});
    // The handle is not a valid one, so the release of this record fails. The failure must not
    // spoil the list, which still returns all five items.
    json bad = stored(broken);
    bad["chunks"][0]["handle"] = "../../etc";
    put_record(upload_dir(), bad);

    json list = answer_of("listUploads");
    EXPECT_EQ(list.size(), 5u);
    // pin_of looks at the first chunk, which is the record's own pin. The foreign pin is therefore
    // checked by its file name below.
    for (const std::string& id : {uploaded, duplicate, cancelled})
        EXPECT_FALSE(fs::exists(pin_of(id))) << id;
    EXPECT_TRUE(fs::exists(pin_of(queued)));
    EXPECT_TRUE(fs::exists(root_ / (foreign + ".upload-pin.json")));
}

TEST_F(UploadCommandsTest, ListItemsCarryNoSecretOrBulk) {
    // Besides these fields, put_upload stores the token, descriptor, chunks, fingerprint and
    // epoch, none of which may appear in a list item.
    put_upload({{"state", "waiting_network"},
                {"sourceRecordingId", fixed_id('1')},
                {"serverRetryAt", 5},
                {"serverRetryCode", "transfer_http_429"},
                {"serverRetryBlocked", false},
                {"initializationConfirmed", true},
                {"lastError", nullptr},
                {"receipt", {{"id", "x"}}}});
    json item = answer_of("listUploads")[0];
    // A list of what may appear, not of what must. A new field in the records fails here if it
    // reaches the answer without being added on purpose.
    const std::set<std::string> allowed = {
        "id",       "destination", "vaultId",      "state",      "pauseReason",   "uploadedChunks",
        "loaded",   "total",       "lastError",    "updatedAt",  "nextAttemptAt", "attempts",
        "response", "receipt",     "acknowledged", "notEnqueued"};
    for (auto it = item.begin(); it != item.end(); ++it)
        EXPECT_TRUE(allowed.count(it.key())) << it.key();
    EXPECT_EQ(item.at("lastError"), nullptr) << "a null stays null";
    EXPECT_FALSE(item.contains("pauseReason")) << "an absent field stays absent";
    // Cancelled items carry this field in the tests above, but a waiting upload must not.
    EXPECT_FALSE(item.contains("transportStopped"));
}

TEST_F(UploadCommandsTest, RequestFaults) {
    const std::string id = put_upload({{"state", "queued"}});
    // A well-formed id without a record is a storage error for pause, whereas cancel would leave a
    // marker.
    EXPECT_EQ(error_of("pauseUpload", target(fixed_id('f'))), "native_upload_storage_error");
    EXPECT_EQ(error_of("pauseUpload", target("nope")), "invalid_transfer_id");
    EXPECT_EQ(
        error_of("pauseUpload", {{"id", 5}, {"destination", kDestination}, {"vaultId", kVault}}),
        "invalid_transfer_id");
    // The destination in the request is checked as an address of its own before it is compared
    // with the record, so this gives a different code from the valid but foreign one below.
    EXPECT_EQ(error_of("pauseUpload", target(id, "http://example.com/api/transfers")),
              "invalid_transfer_server");
    EXPECT_EQ(error_of("pauseUpload", target(id, kOtherDestination)), "transfer_scope_changed");
    EXPECT_EQ(error_of("renameUpload", target(id)), "invalid_upload_control");
    // A destination without a vault is refused; the scope is cleared by leaving out both or
    // sending nulls.
    EXPECT_EQ(error_of("setUploadScope", {{"destination", kDestination}}),
              "invalid_transfer_vault");
    // The list ignores its arguments, even an array where an object is usual. One item also shows
    // that the faults above removed nothing.
    EXPECT_EQ(answer_of("listUploads", json::array({1, 2})).size(), 1u);
}

} // namespace
} // namespace queue_testing
