/*
 * Runs the download queue's commands and checks three things: the answer, the JSON record on disk
 * and the pin files that hold chunks. The tests reach a starting state through real commands or by
 * writing a record straight into the download directory. The scope set by setDownloadScope is
 * shared by the whole queue, and a record enqueued without it waits paused. The epoch links
 * commands to running downloads: pause, resume, cancel and scope changes raise it, and
 * load_current_download refuses a caller whose number no longer matches.
 */
#include "queue_fixture.h"

#include "common/uuid.h"
#include "native_download/download_commands.h"

#include <set>

namespace queue_testing {
namespace {

namespace tq = transfer_queue;
using tq::QueueKind;

// Ties the command fixture to the download queue; the helpers build either a request for the real
// enqueue path or a ready-made record that bypasses it.
class DownloadCommandsTest : public CommandFixture {
protected:
    DownloadCommandsTest()
        : CommandFixture(QueueKind::download, &native_download::download_command) {}

    // Passes every enqueue check as it stands, so a test can break one field and know what was
    // refused. The defaults match scope_request(), which lets a record enqueued under that scope
    // start queued.
    static json enqueue_request(const std::string& id, std::uint64_t byte_length = 10,
                                const char* destination = kDestination) {
        return {{"descriptor", descriptor(id, byte_length)},
                {"destination", destination},
                {"vaultId", kVault},
                {"serverToken", kToken},
                {"requested", true}};
    }
    // A record as the download steps leave it, with one downloaded and one pending chunk,
    // both pinned by it.
    std::string put_download(const json& fields, const char* destination = kDestination) {
        std::string id = common::new_uuid_v4();
        std::string done = common::new_uuid_v4(), pending = common::new_uuid_v4();
        // The sizes agree: chunk 0 holds 8388608 of the 10000000 bytes, equal to loaded, and its
        // file is 32 bytes longer for the envelope. Epoch, attempts and nextAttemptAt start above
        // zero so that a reset, a raise and an untouched value look different.
        json record = {{"id", id},
                       {"destination", destination},
                       {"vaultId", kVault},
                       {"serverToken", kToken},
                       {"descriptor", descriptor(id, 10000000)},
                       {"fingerprint", "f"},
                       {"epoch", 4},
                       {"attempts", 2},
                       {"lastError", "transfer_http_503"},
                       {"state", "queued"},
                       {"total", 10000000},
                       {"loaded", 8388608},
                       {"nextAttemptAt", 7},
                       {"downloadedChunks",
                        {{{"index", 0},
                          {"handle", done},
                          {"byteLength", 8388640},
                          {"sha256", std::string(64, 'a')}}}},
                       {"pendingChunk", {{"index", 1}, {"handle", pending}}}};
        // Replaces whole top-level keys, so a null pendingChunk takes the handle out of the
        // record; its pin is still written below.
        record.update(fields);
        put_record(download_dir(), record);
        for (const std::string& handle : {done, pending})
            write_file(root_ / (handle + ".upload-pin.json"),
                       json({{"direction", "download"}, {"handle", handle}, {"id", id}}).dump());
        return id;
    }
    // Puts the pending chunk's pin last, which lets a test reach it with back(). Use it on a
    // record read before a completed acknowledgement, because the stripped record names no
    // handles.
    std::vector<fs::path> pins_of(const json& record) {
        std::vector<fs::path> pins;
        for (const json& chunk : record.at("downloadedChunks"))
            pins.push_back(root_ / (chunk.at("handle").get<std::string>() + ".upload-pin.json"));
        if (record.contains("pendingChunk") && record.at("pendingChunk").is_object())
            pins.push_back(root_ / (record.at("pendingChunk").at("handle").get<std::string>() +
                                    ".upload-pin.json"));
        return pins;
    }
};

// Every input is fixed, so a change in how the fingerprint is computed fails here. The added name
// must not reach the stored descriptor.
TEST_F(DownloadCommandsTest, FingerprintVectorAndTheNewRecord) {
    answer_of("setDownloadScope", scope_request());
    const std::string id = "00000000-0000-4000-8000-000000000000";
    json request = enqueue_request(id);
    request["descriptor"]["name"] = "dropped";
    json item = answer_of("enqueueDownload", request);
    json record = stored(id);
    EXPECT_EQ(record.at("fingerprint"),
              "4ac74df99c744564c8d78cdc7ea0db994610d236b831fe1845ce0f2de0ed458f");
    EXPECT_EQ(record.at("descriptor"), descriptor(id, 10));
    EXPECT_EQ(record.at("epoch"), 1);
    EXPECT_EQ(record.at("attempts"), 0);
    // Compares the whole answer, so a leaked token, epoch or fingerprint would fail. updatedAt has
    // no fixed value and is taken from the record.
    EXPECT_EQ(item, (json{{"destination", kDestination},
                          {"downloadedChunks", json::array()},
                          {"id", id},
                          {"loaded", 0},
                          {"nextAttemptAt", 0},
                          {"state", "queued"},
                          {"total", 10},
                          {"updatedAt", record.at("updatedAt")},
                          {"vaultId", kVault}}));
}

// Each patch is laid over a valid request. The empty-token case also sets requested to false, and
// the token error must win, which fixes the order of those two checks. The string "true" is no
// confirmation; the boolean is needed.
TEST_F(DownloadCommandsTest, EnqueueChecksInOrder) {
    const std::string id = fixed_id('1');
    struct Case {
        const char* name;
        json patch;
        const char* error;
    };
    const Case cases[] = {
        {"bad destination",
         {{"destination", "http://192.168.1.2/api/transfers"}},
         "invalid_transfer_server"},
        {"empty token", {{"serverToken", ""}, {"requested", false}}, "invalid_transfer_token"},
        {"not requested", {{"requested", "true"}}, "transfer_download_confirmation_required"},
        {"bad descriptor", {{"descriptor", {{"id", id}}}}, "invalid_transfer_descriptor"},
    };
    for (const Case& c : cases) {
        json request = enqueue_request(id);
        request.update(c.patch);
        EXPECT_EQ(error_of("enqueueDownload", request), c.error) << c.name;
    }
    EXPECT_FALSE(fs::exists(download_dir() / (id + ".json")));
}

// Enqueuing the same content again is no restart, not even for a cancelled record. The epoch must
// stay at 9, or a download under way would be told download_stopped merely because its token was
// renewed.
TEST_F(DownloadCommandsTest, RepeatedEnqueueOnlyRefreshesTheToken) {
    for (const char* state : {"paused", "blocked", "cancelled", "downloading"}) {
        const std::string id = common::new_uuid_v4();
        answer_of("enqueueDownload", enqueue_request(id));
        json record = stored(id);
        record["state"] = state;
        record["epoch"] = 9;
        put_record(download_dir(), record);
        json request = enqueue_request(id);
        request["serverToken"] = "second";
        json item = answer_of("enqueueDownload", request);
        EXPECT_EQ(item.at("state"), state);
        json after = stored(id);
        EXPECT_EQ(after.at("serverToken"), "second");
        EXPECT_EQ(after.at("epoch"), 9);
    }
}

// Length, destination and vault are varied one at a time. The byte comparison at the end shows
// that a refused request does not touch even updatedAt.
TEST_F(DownloadCommandsTest, EnqueueOfAnIdWithOtherContentConflicts) {
    const std::string id = fixed_id('2');
    answer_of("enqueueDownload", enqueue_request(id));
    const std::string before = read_file(download_dir() / (id + ".json"));
    json other_vault = enqueue_request(id);
    other_vault["vaultId"] = kOtherVault;
    for (const json& request :
         {enqueue_request(id, 11), enqueue_request(id, 10, kOtherDestination), other_vault})
        EXPECT_EQ(error_of("enqueueDownload", request), "transfer_immutable_conflict");
    EXPECT_EQ(read_file(download_dir() / (id + ".json")), before);
}

// No scope has been set, yet the record is stored rather than refused, with the pause reason that
// a matching scope can later lift.
TEST_F(DownloadCommandsTest, WithoutScopeTheRecordWaitsPaused) {
    json item = answer_of("enqueueDownload", enqueue_request(fixed_id('3')));
    EXPECT_EQ(item.at("state"), "paused");
    EXPECT_EQ(item.at("pauseReason"), "scope");
}

// An acknowledged id can be used again, with loaded going from 10000000 back to 0. The epoch moves
// on from 3 to 4 instead of returning to 1, so a holder of an earlier number does not match the
// new download.
TEST_F(DownloadCommandsTest, EnqueueAfterAcknowledgementStartsAfresh) {
    answer_of("setDownloadScope", scope_request());
    const std::string id = fixed_id('4');
    answer_of("enqueueDownload", enqueue_request(id, 10000000));
    json record = stored(id);
    record.update({{"state", "downloaded"},
                   {"epoch", 3},
                   {"loaded", 10000000},
                   {"acknowledged", true},
                   {"downloadedChunks", json::array()}});
    record.erase("serverToken");
    put_record(download_dir(), record);
    // A full queue does not stop it: no capacity check for an id that has a record.
    for (int i = 0; i < 100; ++i)
        put_record(download_dir(), {{"id", common::new_uuid_v4()}, {"state", "queued"}});
    json item = answer_of("enqueueDownload", enqueue_request(id, 10000000));
    EXPECT_EQ(item.at("loaded"), 0);
    EXPECT_EQ(item.at("state"), "queued");
    EXPECT_FALSE(item.contains("acknowledged"));
    EXPECT_EQ(stored(id).at("epoch"), 4);
    EXPECT_EQ(error_of("enqueueDownload", enqueue_request(fixed_id('5'))),
              "native_download_queue_full");
}

// Losing the scope pauses the records that could still run and raises their epoch from 4 to 5.
// Those paused by the user, blocked or downloaded stay at 4.
TEST_F(DownloadCommandsTest, ScopeChangesPauseAndReturn) {
    answer_of("setDownloadScope", scope_request());
    const std::string queued = put_download({{"state", "queued"}});
    const std::string downloading = put_download({{"state", "downloading"}});
    const std::string waiting = put_download({{"state", "waiting_network"}});
    const std::string user_paused = put_download({{"state", "paused"}, {"pauseReason", "user"}});
    const std::string blocked = put_download({{"state", "blocked"}});
    const std::string downloaded = put_download({{"state", "downloaded"}});

    json list = answer_of("setDownloadScope", {{"destination", nullptr}, {"vaultId", nullptr}});
    EXPECT_EQ(read_file(download_dir() / "scope.json"), R"({"destination":null,"vaultId":null})");
    EXPECT_EQ(list.size(), 6u);
    for (const std::string& id : {queued, downloading, waiting}) {
        EXPECT_EQ(stored(id).at("state"), "paused");
        EXPECT_EQ(stored(id).at("pauseReason"), "scope");
        EXPECT_EQ(stored(id).at("epoch"), 5);
    }
    for (const std::string& id : {user_paused, blocked, downloaded})
        EXPECT_EQ(stored(id).at("epoch"), 4);
    // Leaving both fields out clears the scope as nulls do. The record already paused for scope
    // still goes from 5 to 6, so a raised epoch does not prove a change of state.
    answer_of("setDownloadScope", json::object());
    EXPECT_EQ(stored(queued).at("epoch"), 6);

    answer_of("setDownloadScope", scope_request());
    // The return requeues the record at once, with nextAttemptAt going from 7 to 0, but keeps
    // attempts and lastError. A resume by the user, in contrast, sets attempts to 0.
    json back = stored(queued);
    EXPECT_EQ(back.at("state"), "queued");
    EXPECT_EQ(back.at("pauseReason"), nullptr);
    EXPECT_EQ(back.at("nextAttemptAt"), 0);
    EXPECT_EQ(back.at("attempts"), 2);
    EXPECT_EQ(back.at("lastError"), "transfer_http_503");
    EXPECT_EQ(back.at("epoch"), 7);
}

// The epoch goes from 4 to 5 on the pause and to 6 on the accepted resume; the resume refused for
// its token in between must not raise it.
TEST_F(DownloadCommandsTest, PauseResumeAndCancel) {
    answer_of("setDownloadScope", scope_request());
    const std::string id = put_download({{"state", "downloading"}});
    json paused = answer_of("pauseDownload", target(id));
    EXPECT_EQ(paused.at("state"), "paused");
    EXPECT_EQ(paused.at("pauseReason"), "user");
    EXPECT_EQ(paused.at("lastError"), nullptr);
    json request = target(id);
    request["serverToken"] = "\t";
    EXPECT_EQ(error_of("resumeDownload", request), "invalid_transfer_token");
    request["serverToken"] = "renewed";
    json resumed = answer_of("resumeDownload", request);
    EXPECT_EQ(resumed.at("state"), "queued");
    EXPECT_EQ(resumed.at("nextAttemptAt"), 0);
    json record = stored(id);
    EXPECT_EQ(record.at("attempts"), 0);
    EXPECT_EQ(record.at("serverToken"), "renewed");
    EXPECT_EQ(record.at("epoch"), 6);

    // Outside the current scope a resume is refused even with the record's own scope.
    answer_of("setDownloadScope", scope_request(kOtherDestination));
    EXPECT_EQ(error_of("resumeDownload", request), "transfer_scope_changed");
}

// Pause and resume answer for a downloaded record but leave its file unchanged to the byte,
// whereas a cancel still takes effect and raises the epoch.
TEST_F(DownloadCommandsTest, FinishedRecords) {
    answer_of("setDownloadScope", scope_request());
    const std::string id = put_download({{"state", "downloaded"}, {"pendingChunk", nullptr}});
    const std::string before = read_file(download_dir() / (id + ".json"));
    json request = target(id);
    request["serverToken"] = kToken;
    answer_of("pauseDownload", target(id));
    answer_of("resumeDownload", request);
    EXPECT_EQ(read_file(download_dir() / (id + ".json")), before);

    const std::string with_pending = put_download({{"state", "downloaded"}});
    json cancelled = answer_of("cancelDownload", target(with_pending));
    EXPECT_EQ(cancelled.at("state"), "cancelled");
    // The cancelled record keeps its handles because a later acknowledgement finds the pins to
    // release through them.
    EXPECT_TRUE(cancelled.at("pendingChunk").is_object());
    EXPECT_EQ(stored(with_pending).at("epoch"), 5);
    for (const fs::path& pin : pins_of(stored(with_pending)))
        EXPECT_TRUE(fs::exists(pin)) << "cancelling releases nothing";
}

TEST_F(DownloadCommandsTest, AcknowledgeStripsTheRecordAndReleasesItsPins) {
    const std::string queued = put_download({{"state", "queued"}});
    EXPECT_EQ(error_of("acknowledgeDownload", target(queued)), "native_download_not_complete");

    const std::string id = put_download({{"state", "cancelled"}});
    // Read before the acknowledgement, which removes the handles; afterwards the record could not
    // tell which pins to look for.
    const auto pins = pins_of(stored(id));
    json item = answer_of("acknowledgeDownload", target(id));
    EXPECT_EQ(item.at("acknowledged"), true);
    json record = stored(id);
    for (const char* key : {"serverToken", "descriptor", "pendingChunk"})
        EXPECT_FALSE(record.contains(key)) << key;
    EXPECT_EQ(record.at("downloadedChunks"), json::array());
    EXPECT_EQ(record.at("epoch"), 4);
    for (const fs::path& pin : pins)
        EXPECT_FALSE(fs::exists(pin));
    answer_of("acknowledgeDownload", target(id));

    // Cancelling an acknowledged record counts what it still holds: nothing.
    json recancelled = answer_of("cancelDownload", target(id));
    // put_download stored a loaded of 8388608 for chunk 0; with downloadedChunks emptied, the
    // answer must drop to 0.
    EXPECT_EQ(recancelled.at("loaded"), 0);

    json list = answer_of("listDownloads");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].at("id"), queued);
}

// A matching file name does not make a pin the download's own; its content must agree. The
// acknowledged mark is stored before the release is complete, so a failed release leaves a record
// that is hidden from the list but can be tried again.
TEST_F(DownloadCommandsTest, ForeignPinFailsTheAcknowledgementButNotTheList) {
    const std::string id = put_download({{"state", "downloaded"}});
    const std::string other = put_download({{"state", "queued"}}, kOtherDestination);
    json record = stored(id);
    const fs::path foreign = pins_of(record).back();
    const std::string pin_text = json({{"handle", "x"}, {"id", record.at("id")}}).dump();
    write_file(foreign, pin_text); // an upload's pin of this id
    EXPECT_EQ(error_of("acknowledgeDownload", target(id)), "transfer_immutable_conflict");
    EXPECT_EQ(read_file(foreign), pin_text);
    json acknowledged = stored(id);
    EXPECT_EQ(acknowledged.at("acknowledged"), true);
    EXPECT_TRUE(acknowledged.contains("serverToken")) << "kept until the release succeeds";

    // The second round shows that a failed release stays harmless when repeated: the list still
    // answers, and the acknowledged record does not come back.
    for (int round = 0; round < 2; ++round) {
        json list = answer_of("listDownloads");
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].at("id"), other) << "records of every scope are listed";
    }
    EXPECT_EQ(read_file(foreign), pin_text);

    // Once the foreign pin is gone, a list finishes the acknowledgement's release.
    fs::remove(foreign);
    answer_of("listDownloads");
    // Uses the copy read before this list, since a completed release takes the handles out of the
    // stored record.
    for (const fs::path& pin : pins_of(acknowledged))
        EXPECT_FALSE(fs::exists(pin));
}

// The answer may hold fewer keys than these but no others. An acknowledged value of false does not
// hide the record; true does.
TEST_F(DownloadCommandsTest, ListItemsCarryNoSecret) {
    put_download({{"state", "cancelled"}, {"acknowledged", false}});
    json item = answer_of("listDownloads")[0];
    const std::set<std::string> allowed = {
        "id",          "destination", "vaultId",   "state",     "pauseReason",   "downloadedChunks",
        "loaded",      "total",       "lastError", "updatedAt", "nextAttemptAt", "acknowledged",
        "pendingChunk"};
    for (auto it = item.begin(); it != item.end(); ++it)
        EXPECT_TRUE(allowed.count(it.key())) << it.key();
    EXPECT_FALSE(item.contains("attempts"));
}

// Faults are combined to show the order of checks: a bad id or vault is reported before the
// unknown command name. No scope is set, so the last refusal comes from the destination stored in
// the record.
TEST_F(DownloadCommandsTest, RequestFaults) {
    const std::string id = put_download({{"state", "queued"}});
    EXPECT_EQ(error_of("renameDownload", target(id)), "invalid_download_control");
    EXPECT_EQ(error_of("renameDownload", target("x")), "invalid_transfer_id");
    EXPECT_EQ(error_of("renameDownload", target(id, kDestination, "twv1.x")),
              "invalid_transfer_vault");
    EXPECT_EQ(error_of("pauseDownload", target(fixed_id('6'))), "native_upload_storage_error");
    EXPECT_EQ(error_of("pauseDownload", target(id, kOtherDestination)), "transfer_scope_changed");
}

// Each fault is undone before the next is made, so every error has one cause. A stopped download
// and a damaged record must give different errors.
TEST_F(DownloadCommandsTest, StillCurrentCheck) {
    answer_of("setDownloadScope", scope_request());
    const std::string id = put_download({{"state", "downloading"}});
    EXPECT_TRUE(native_download::load_current_download(queue_, id, 4).has_value());
    EXPECT_EQ(native_download::load_current_download(queue_, id, 5).error(), "download_stopped");

    json record = stored(id);
    // A record without an epoch counts as epoch 0, so 0 passes and 1 is stopped.
    record.erase("epoch");
    put_record(download_dir(), record);
    EXPECT_TRUE(native_download::load_current_download(queue_, id, 0).has_value());
    EXPECT_EQ(native_download::load_current_download(queue_, id, 1).error(), "download_stopped");

    record["state"] = "paused";
    put_record(download_dir(), record);
    EXPECT_EQ(native_download::load_current_download(queue_, id, 0).error(), "download_stopped");

    record["state"] = "queued";
    record["total"] = 5;
    put_record(download_dir(), record);
    EXPECT_EQ(native_download::load_current_download(queue_, id, 0).error(),
              "native_download_invalid_state");
    record["total"] = 10000000;
    record["descriptor"]["chunkSize"] = 1;
    put_record(download_dir(), record);
    EXPECT_EQ(native_download::load_current_download(queue_, id, 0).error(),
              "invalid_transfer_descriptor");

    answer_of("setDownloadScope", json::object());
    record["descriptor"]["chunkSize"] = 8388608;
    // Written after the scope is cleared, so the state is queued again even if that command paused
    // the record. The stop below then comes from the missing scope alone.
    put_record(download_dir(), record);
    EXPECT_EQ(native_download::load_current_download(queue_, id, 0).error(), "download_stopped");
}

} // namespace
} // namespace queue_testing
