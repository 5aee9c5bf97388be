/*
 * Drives enqueueing of uploads against real files in a test directory: a request goes through the
 * command table, and the answer, the stored record and the pin files are then compared. Most tests
 * set the scope first, because a record enqueued without one waits paused. Chunk files are written
 * before the request that names them, since the enqueue reads them, and a test that needs a fault
 * damages them in between. Refusals are checked twice, by the error code and by the absence of a
 * record. Two tests call the functions beneath the command directly, to reach the early hashing
 * and the later reread of a chunk.
 */
#include "queue_fixture.h"

#include "common/uuid.h"
#include "native_upload/upload_commands.h"
#include "native_upload/upload_enqueue.h"
#include "transfer_queue/transfer_checks.h"

#include <functional>

namespace queue_testing {
namespace {

namespace tq = transfer_queue;
using tq::QueueKind;

// Binds the shared command fixture to the upload queue and its command function, so `answer_of`
// and `error_of` run upload commands here.
class EnqueueTest : public CommandFixture {
protected:
    EnqueueTest() : CommandFixture(QueueKind::upload, &native_upload::upload_command) {}

    void set_scope() { answer_of("setUploadScope", scope_request()); }
};

// Id and handle are fixed so that the fingerprint can be compared with a literal. A change in how
// it is computed fails here, where comparing two computed values would not notice it.
TEST_F(EnqueueTest, FingerprintVectorAndTheNewRecord) {
    set_scope();
    const std::string id = "00000000-0000-4000-8000-000000000000";
    const std::string handle = "11111111-1111-4111-8111-111111111111";
    write_chunk(10, handle);
    json item = answer_of("enqueueUpload", upload_request(id, 10, {handle}));

    json record = stored(id);
    EXPECT_EQ(record.at("fingerprint"),
              "2d587e3ba55c198b5789e40ca47a16505f17442b1c69d3cb7fa6cf4f7a896b6e");
    // The hash covers the whole chunk file as it lies on disk, not the ten bytes of content it was
    // made from.
    const std::string sha = tq::sha256_hex(read_file(root_ / (handle + ".bin")));
    // Compared as a whole, so an extra or missing field fails too. `fingerprint` and `updatedAt`
    // are copied from the record itself: the first was checked above, the second is not checked
    // for its value.
    json expected = {{"attempts", 0},
                     {"chunks", {{{"handle", handle}, {"index", 0}, {"sha256", sha}}}},
                     {"descriptor", descriptor(id, 10)},
                     {"destination", kDestination},
                     {"epoch", 1},
                     {"fingerprint", record.at("fingerprint")},
                     {"id", id},
                     {"loaded", 0},
                     {"nextAttemptAt", 0},
                     {"serverToken", kToken},
                     {"state", "queued"},
                     {"total", 10},
                     {"updatedAt", record.at("updatedAt")},
                     {"uploadedChunks", json::array()},
                     {"vaultId", kVault}};
    EXPECT_EQ(record, expected);
    // The answer is a subset of the record. Because the match is exact, the server token, the
    // chunks, the descriptor, the epoch and the fingerprint must not appear in it.
    EXPECT_EQ(item, (json{{"attempts", 0},
                          {"destination", kDestination},
                          {"id", id},
                          {"loaded", 0},
                          {"nextAttemptAt", 0},
                          {"state", "queued"},
                          {"total", 10},
                          {"updatedAt", record.at("updatedAt")},
                          {"uploadedChunks", json::array()},
                          {"vaultId", kVault}}));
    // The pin is compared as text, so its key order and compact form count as well as its values.
    EXPECT_EQ(read_file(root_ / (handle + ".upload-pin.json")),
              json({{"handle", handle}, {"id", id}}).dump());
}

TEST_F(EnqueueTest, IdenticalRepeatChangesOnlyTokenAndTime) {
    set_scope();
    const std::string id = fixed_id('1');
    // 20,000,000 bytes at 8,388,608 per chunk make three chunks, so there is a middle one to spoil
    // below.
    auto handles = write_chunks(20000000);
    json request = upload_request(id, 20000000, handles);
    answer_of("enqueueUpload", request);
    json first = stored(id);
    // The chunk files may change now: a repeat reads none of them.
    write_file(root_ / (handles[1] + ".bin"), "gone");
    // The token may change on a repeat without making it a different upload, unlike the fields
    // tried in the conflict test.
    request["serverToken"] = "fresh token";
    answer_of("enqueueUpload", request);
    json second = stored(id);
    EXPECT_EQ(second.at("serverToken"), "fresh token");
    // With the two fields that may differ removed from both copies, the rest must be equal, among
    // it the fingerprint, the epoch and the chunk hashes.
    for (json* r : {&first, &second}) {
        r->erase("serverToken");
        r->erase("updatedAt");
    }
    EXPECT_EQ(first, second);
}

TEST_F(EnqueueTest, ChangedContentOfAnIdConflicts) {
    set_scope();
    const std::string id = fixed_id('2');
    auto handles = write_chunks(100);
    json request = upload_request(id, 100, handles);
    answer_of("enqueueUpload", request);
    // Kept as raw text, so that even a rewrite that altered nothing but the time would show at the
    // end.
    const std::string before = read_file(upload_dir() / (id + ".json"));

    json other_handle = request;
    // The new chunk has the same length and is itself valid, which leaves the handle as the reason
    // for the conflict.
    other_handle["chunks"][0]["handle"] = write_chunk(100);
    json other_metadata = request;
    other_metadata["descriptor"]["encryptedMetadata"] = "twtm1.AAAAAAAAAAAAAAAA.AB";
    json other_scope = request;
    // Another destination under a known id is answered as a conflict of content, like the other
    // two changes.
    other_scope["destination"] = kOtherDestination;
    for (const json& changed : {other_handle, other_metadata, other_scope})
        EXPECT_EQ(error_of("enqueueUpload", changed), "transfer_immutable_conflict");
    EXPECT_EQ(read_file(upload_dir() / (id + ".json")), before);
}

// Where a request carries two faults, the expected code shows which check runs first. Callers see
// that code, so moving a check changes what they are told.
TEST_F(EnqueueTest, ChecksAnswerInTheirOrder) {
    set_scope();
    const std::string id = fixed_id('3');
    // One byte more than a full chunk of 8,388,608 gives two chunks, which the cases that edit
    // `chunks[1]` need.
    auto handles = write_chunks(8388609);
    const json good = upload_request(id, 8388609, handles);
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        const char* error;
    };
    // The order runs from destination, vault, token and `submitted` to the descriptor, then the
    // chunks, then the source recording. Numbers must be JSON integers: 8388608.0 and 1.0 have the
    // right value and are still refused.
    const Case cases[] = {
        {"bad destination before bad token",
         [](json& r) {
             r["destination"] = "http://10.0.0.1/api/transfers";
             r["serverToken"] = "";
         },
         "invalid_transfer_server"},
        {"bad vault", [](json& r) { r["vaultId"] = "twv1.short"; }, "invalid_transfer_vault"},
        {"token with a tab before submitted",
         [](json& r) {
             r["serverToken"] = "\t";
             r.erase("submitted");
         },
         "invalid_transfer_token"},
        {"submitted as text", [](json& r) { r["submitted"] = "true"; },
         "transfer_submission_required"},
        {"no descriptor", [](json& r) { r.erase("descriptor"); }, "invalid_transfer_id"},
        {"bad id before bad size",
         [](json& r) {
             r["descriptor"]["id"] = "not-an-id";
             r["descriptor"]["byteLength"] = 0;
         },
         "invalid_transfer_id"},
        {"chunkSize with a fraction", [](json& r) { r["descriptor"]["chunkSize"] = 8388608.0; },
         "invalid_transfer_descriptor"},
        {"dedup token on a transfer",
         [](json& r) { r["descriptor"]["dedupToken"] = "twrd1." + std::string(43, 'A'); },
         "invalid_recording_dedup_token"},
        {"short dedup token on a recording",
         [](json& r) {
             // Kind and end time are set so that the token is judged as a recording's. What
             // remains wrong is its length, 42 characters after the prefix where the case above
             // has 43.
             r["descriptor"]["kind"] = "recording";
             r["descriptor"]["endedAt"] = 5;
             r["descriptor"]["dedupToken"] = "twrd1." + std::string(42, 'A');
         },
         "invalid_recording_dedup_token"},
        {"chunks not an array", [](json& r) { r["chunks"] = json::object(); },
         "invalid_upload_chunks"},
        {"one chunk too few", [](json& r) { r["chunks"].erase(1); },
         "transfer_local_chunk_missing"},
        {"index out of place", [](json& r) { r["chunks"][1]["index"] = 0; },
         "invalid_upload_chunks"},
        {"index with a fraction", [](json& r) { r["chunks"][1]["index"] = 1.0; },
         "invalid_upload_chunks"},
        {"negative index at position 0", [](json& r) { r["chunks"][0]["index"] = -1; },
         "invalid_upload_chunks"},
        {"repeated handle", [](json& r) { r["chunks"][1]["handle"] = r["chunks"][0]["handle"]; },
         "invalid_upload_chunks"},
        {"upper-case handle", [](json& r) { r["chunks"][1]["handle"] = fixed_id('A'); },
         "invalid_upload_chunks"},
        {"bad recording id", [](json& r) { r["sourceRecordingId"] = "x"; }, "invalid_recording_id"},
        {"missing recording status", [](json& r) { r["sourceRecordingId"] = fixed_id('e'); },
         "native_upload_storage_error"},
    };
    for (const Case& c : cases) {
        // Each case changes a fresh copy, so its faults do not carry over to the next one.
        json request = good;
        c.change(request);
        EXPECT_EQ(error_of("enqueueUpload", request), c.error) << c.name;
        // The cases share one id. A record left by one of them would turn the next request into a
        // repeat or a conflict and hide the check it is meant for.
        EXPECT_FALSE(fs::exists(upload_dir() / (id + ".json"))) << c.name;
    }
    // A null token counts as none and is dropped from the stored descriptor. This also shows that
    // the unchanged request and its chunk files pass once the refusals are over.
    json with_null_token = good;
    with_null_token["descriptor"]["dedupToken"] = nullptr;
    answer_of("enqueueUpload", with_null_token);
    EXPECT_FALSE(stored(id).at("descriptor").contains("dedupToken"));
}

TEST_F(EnqueueTest, LocalChunkFilesAreChecked) {
    set_scope();
    // Splits into 8,388,608 and 1,611,392 bytes. The second chunk's file is 32 bytes longer than
    // its content, hence the 1,611,424 used below.
    const std::uint64_t total = 10000000;
    struct Case {
        const char* name;
        std::function<void(const std::string& handle)> damage;
        const char* error;
    };
    const Case cases[] = {
        {"record says one byte more",
         [&](const std::string& h) {
             json r = json::parse(read_file(root_ / (h + ".json")));
             // One more than the data file holds, so the record and the file disagree about the
             // length.
             r["byteLength"] = 1611425;
             write_file(root_ / (h + ".json"), r.dump());
         },
         "transfer_local_chunk_missing"},
        {"not complete",
         [&](const std::string& h) {
             json r = json::parse(read_file(root_ / (h + ".json")));
             r["complete"] = false;
             write_file(root_ / (h + ".json"), r.dump());
         },
         "transfer_local_chunk_missing"},
        {"a download file",
         [&](const std::string& h) {
             json r = json::parse(read_file(root_ / (h + ".json")));
             r["cachePurpose"] = "download";
             write_file(root_ / (h + ".json"), r.dump());
         },
         "transfer_local_chunk_missing"},
        {"data file one byte short",
         [&](const std::string& h) {
             std::string bytes = read_file(root_ / (h + ".bin"));
             // The opposite mismatch: the record keeps its length and the file loses a byte.
             bytes.pop_back();
             write_file(root_ / (h + ".bin"), bytes);
         },
         "transfer_local_chunk_missing"},
        {"no envelope magic",
         [&](const std::string& h) {
             std::string bytes = read_file(root_ / (h + ".bin"));
             // The length stays right, so the size checks pass and the check of the leading bytes
             // has to refuse it.
             bytes[0] = 'X';
             write_file(root_ / (h + ".bin"), bytes);
         },
         "invalid_transfer_chunk"},
        {"no record", [&](const std::string& h) { fs::remove(root_ / (h + ".json")); },
         "native_upload_storage_error"},
        {"data file is a link",
         [&](const std::string& h) {
             // The link leads to the very same bytes, so the refusal comes from its being a link
             // and not from what it contains.
             fs::rename(root_ / (h + ".bin"), root_ / "elsewhere.bin");
             fs::create_symlink(root_ / "elsewhere.bin", root_ / (h + ".bin"));
         },
         "native_upload_unsafe_path"},
    };
    for (const Case& c : cases) {
        // A new id and new chunks for each case, because the damage to the files is not undone.
        const std::string id = common::new_uuid_v4();
        auto handles = write_chunks(total);
        // The cases rely on this exact size. If the chunk format changes, the test stops here and
        // does not go on with wrong numbers.
        ASSERT_EQ(read_file(root_ / (handles[1] + ".bin")).size(), 1611424u);
        c.damage(handles[1]);
        EXPECT_EQ(error_of("enqueueUpload", upload_request(id, total, handles)), c.error) << c.name;
        EXPECT_FALSE(fs::exists(upload_dir() / (id + ".json"))) << c.name;
    }
    // Undamaged, the 1,611,424-byte last chunk passes.
    const std::string id = common::new_uuid_v4();
    answer_of("enqueueUpload", upload_request(id, total, write_chunks(total)));
}

// The hash saved at enqueue time is what a later read is held to. A chunk file that changes in
// between is refused and its bytes are not handed on.
TEST_F(EnqueueTest, StoredHashGuardsLaterReads) {
    set_scope();
    const std::string id = fixed_id('4');
    auto handles = write_chunks(50);
    answer_of("enqueueUpload", upload_request(id, 50, handles));
    json record = stored(id);
    EXPECT_TRUE(native_upload::read_local_upload_chunk(queue_, record, 0).has_value());
    std::string bytes = read_file(root_ / (handles[0] + ".bin"));
    // Flipping one bit of the last byte keeps the length and the leading bytes as they were, so
    // the hash is the only thing that differs.
    bytes.back() ^= 1;
    write_file(root_ / (handles[0] + ".bin"), bytes);
    auto reread = native_upload::read_local_upload_chunk(queue_, record, 0);
    ASSERT_FALSE(reread.has_value());
    EXPECT_EQ(reread.error(), "transfer_immutable_conflict");
    // The record has one chunk, at index 0. An index past the end gives an error value.
    EXPECT_EQ(native_upload::read_local_upload_chunk(queue_, record, 1).error(),
              "invalid_file_handle");
}

TEST_F(EnqueueTest, ChunksHashedBeforeTheLockAreReadAgainOnlyWhenTheirFileChanged) {
    set_scope();
    const std::string id = fixed_id('c');
    auto handles = write_chunks(3 * tq::kChunkSize);
    json request = upload_request(id, 3 * tq::kChunkSize, handles);
    json bad = request;
    bad["serverToken"] = "";
    // A request that would be refused yields no hashes and no error of its own; reporting the
    // fault is left to the enqueue.
    EXPECT_TRUE(native_upload::hash_upload_chunks_ahead(queue_, bad).empty());

    auto ahead = native_upload::hash_upload_chunks_ahead(queue_, request);
    ASSERT_EQ(ahead.size(), 3u);
    // Chunk 1 is replaced by other bytes of the same length after it was hashed.
    std::string replaced = read_file(root_ / (handles[1] + ".bin"));
    // One bit at offset 100 changes the hash but neither the length nor the start of the file.
    replaced[100] ^= 1;
    // Written beside the old file and renamed over it, so it is another file, whatever the
    // clock's resolution.
    write_file(root_ / "replacement", replaced);
    fs::rename(root_ / "replacement", root_ / (handles[1] + ".bin"));
    auto item = native_upload::enqueue_upload(queue_, request, ahead);
    ASSERT_TRUE(item.has_value()) << item.error();
    json record = stored(id);
    // Each stored hash must match the file as it is now. For chunks 0 and 2 the early hash still
    // does; for chunk 1 it is out of date, so the enqueue has to have read the new file.
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(record.at("chunks")[i].at("sha256"),
                  tq::sha256_hex(read_file(root_ / (handles[i] + ".bin"))))
            << i;
    EXPECT_TRUE(native_upload::hash_upload_chunks_ahead(queue_, request).empty())
        << "an id with a record reads no chunk";

    // The magic is checked again even for an unchanged file's known hash.
    const std::string other = fixed_id('d');
    auto more = write_chunks(10);
    json second = upload_request(other, 10, more);
    ahead = native_upload::hash_upload_chunks_ahead(queue_, second);
    ASSERT_EQ(ahead.size(), 1u);
    // A made-up hash serves as a marker. Had the enqueue read the unchanged file again, the real
    // hash would have replaced it.
    ahead[0].sha256 = std::string(64, '0');
    ASSERT_TRUE(native_upload::enqueue_upload(queue_, second, ahead).has_value());
    EXPECT_EQ(stored(other).at("chunks")[0].at("sha256"), std::string(64, '0'))
        << "an unchanged file is not read twice";
}

// A missing scope does not refuse the upload. It is stored with the reason it waits, and the
// answer and the record both carry that reason.
TEST_F(EnqueueTest, WithoutScopeTheRecordWaitsPaused) {
    const std::string id = fixed_id('5');
    json item = answer_of("enqueueUpload", upload_request(id, 10, write_chunks(10)));
    EXPECT_EQ(item.at("state"), "paused");
    EXPECT_EQ(item.at("pauseReason"), "scope");
    EXPECT_EQ(stored(id).at("pauseReason"), "scope");
}

TEST_F(EnqueueTest, HandlePinnedElsewhereIsRefusedAndNothingIsWritten) {
    set_scope();
    const std::string id = fixed_id('6');
    struct Case {
        const char* name;
        json pin;
    };
    // The first case shows that a matching id is not enough, since the pin belongs to a download.
    // The second has no `direction`, which is the form an upload's own pin takes.
    const Case cases[] = {
        {"a download of this id", {{"direction", "download"}, {"id", id}}},
        {"another upload", {{"id", fixed_id('7')}}},
        {"a download of another id", {{"direction", "download"}, {"id", fixed_id('7')}}},
    };
    for (const Case& c : cases) {
        auto handles = write_chunks(8388609);
        json pin = c.pin;
        pin["handle"] = handles[1];
        // The pin sits on the second chunk, so the refusal must come before the record is written
        // even though the first chunk is free.
        write_file(root_ / (handles[1] + ".upload-pin.json"), pin.dump());
        EXPECT_EQ(error_of("enqueueUpload", upload_request(id, 8388609, handles)),
                  "transfer_chunk_already_queued")
            << c.name;
        EXPECT_FALSE(fs::exists(upload_dir() / (id + ".json"))) << c.name;
        // The other owner's pin has to survive untouched, or its chunk would lose its claim.
        EXPECT_EQ(read_file(root_ / (handles[1] + ".upload-pin.json")), pin.dump()) << c.name;
    }
    // Pins that an earlier failed attempt left under this id are taken over.
    auto handles = write_chunks(8388609);
    // Only the first handle is pinned, as after an attempt that stopped halfway. The enqueue
    // accepts that pin and goes on.
    write_file(root_ / (handles[0] + ".upload-pin.json"),
               json({{"handle", handles[0]}, {"id", id}}).dump());
    answer_of("enqueueUpload", upload_request(id, 8388609, handles));
}

TEST_F(EnqueueTest, SourceRecordingMustBeCompleted) {
    set_scope();
    const std::string recording = fixed_id('8');
    json request = upload_request(fixed_id('9'), 10, write_chunks(10));
    request["descriptor"] = descriptor(fixed_id('9'), 10, "recording");
    request["sourceRecordingId"] = recording;
    // The same request is sent three times while just the status file changes, so an earlier
    // refusal must leave nothing that blocks a later try.
    write_file(root_ / (recording + ".recording.json"), R"({"status":"processing"})");
    EXPECT_EQ(error_of("enqueueUpload", request), "recording_cancelled");
    // Cut-off JSON is reported as invalid state, unlike a status file that is absent, which gives
    // a storage error in the order test.
    write_file(root_ / (recording + ".recording.json"), R"({"status":)");
    EXPECT_EQ(error_of("enqueueUpload", request), "native_upload_invalid_state");
    write_file(root_ / (recording + ".recording.json"), R"({"status":"completed"})");
    answer_of("enqueueUpload", request);
    EXPECT_EQ(stored(fixed_id('9')).at("sourceRecordingId"), recording);
    EXPECT_EQ(stored(fixed_id('9')).at("descriptor").at("endedAt"), 1700000000000);
}

TEST_F(EnqueueTest, CancelMarkerAnswersLaterEnqueues) {
    set_scope();
    const std::string id = fixed_id('a');
    // The id was never enqueued. Cancelling it still leaves a marker, so that an enqueue arriving
    // late does not start the upload.
    json item =
        answer_of("cancelUpload", {{"id", id}, {"destination", kDestination}, {"vaultId", kVault}});
    EXPECT_EQ(item.at("notEnqueued"), true);
    auto handles = write_chunks(10);
    json again = answer_of("enqueueUpload", upload_request(id, 10, handles));
    // The late enqueue gets the cancel's own answer back as a success, and pins no chunk.
    EXPECT_EQ(again, item);
    EXPECT_FALSE(fs::exists(root_ / (handles[0] + ".upload-pin.json")));
    json elsewhere = upload_request(id, 10, handles);
    // The marker answers for its own vault only. The same id under another vault is an error, not
    // the cancelled item.
    elsewhere["vaultId"] = kOtherVault;
    EXPECT_EQ(error_of("enqueueUpload", elsewhere), "transfer_scope_changed");
}

TEST_F(EnqueueTest, FullQueueRefusesNewIds) {
    set_scope();
    // The records are written straight to disk with just an id and a state, which is enough for
    // them to count. With 100 present the next new id is one too many.
    for (int i = 0; i < 100; ++i)
        put_record(upload_dir(), {{"id", common::new_uuid_v4()}, {"state", "queued"}});
    const std::string id = fixed_id('b');
    EXPECT_EQ(error_of("enqueueUpload", upload_request(id, 10, write_chunks(10))),
              "native_upload_queue_full");
    EXPECT_FALSE(fs::exists(upload_dir() / (id + ".json")));
}

} // namespace
} // namespace queue_testing
