/*
 * Checks the queue store against real files in a temporary root. Most tests open a queue, put
 * records, locks or links into its folder, call one store function and compare both the error code
 * and what is left on disk. Files are often written directly, past the store's own writer, so that
 * the reader meets content the writer would refuse. Upload and download queues share several error
 * codes with the upload prefix, so the expected code does not always follow the queue's kind. The
 * capacity tests run one table of cases against both kinds.
 */
#include "queue_fixture.h"

#include "common/uuid.h"
#include "transfer_queue/clock.h"
#include "transfer_queue/queue_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

namespace queue_testing {
namespace {

namespace tq = transfer_queue;
using tq::QueueKind;

// lstat looks at the path itself, so a link would not pass with the mode of its target. The mask
// keeps only the permission bits.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// Used after a write, successful or refused, to show that no temporary file stayed behind.
bool has_temporary(const fs::path& folder) {
    auto names = folder_names(folder);
    return std::any_of(names.begin(), names.end(),
                       [](const std::string& n) { return n.ends_with(".tmp"); });
}

// Success becomes a text that matches no error code, so a comparison against an expected code
// fails with a readable message.
std::string error_of(const auto& result) {
    return result.has_value() ? std::string("(succeeded)") : result.error();
}

// A record padded with a filler field so that its compact text has exactly `size` bytes.
json record_of_size(const std::string& id, std::size_t size) {
    json record = {{"id", id}, {"pad", ""}};
    // With a 36-character id the empty record takes 54 bytes, and each added x takes one more
    // because it needs no escaping. The size must be at least this base, or the unsigned
    // subtraction wraps.
    std::size_t base = record.dump().size();
    record["pad"] = std::string(size - base, 'x');
    return record;
}

using QueueStoreTest = QueueFixture;

TEST_F(QueueStoreTest, QueueFoldersAndFilesAreOnlyTheOwners) {
    auto queue = open(QueueKind::upload);
    // Opening the queue has already created the folder; the exact comparison also catches a mode
    // that is too narrow.
    EXPECT_EQ(mode_of(upload_dir()), 0700u);
    ASSERT_TRUE(tq::write_json_atomic(queue.queue, "scope.json", json::object()).has_value());
    EXPECT_EQ(mode_of(upload_dir() / "scope.json"), 0600u);
    ASSERT_TRUE(tq::lock_queue(queue).has_value());
    EXPECT_EQ(mode_of(upload_dir() / "queue.lock"), 0600u);
}

TEST_F(QueueStoreTest, StoreRootMustBeGivenInCanonicalForm) {
    fs::create_directories(root_ / "real" / "native-media");
    fs::create_symlink(root_ / "real", root_ / "linked");
    // This link is the last part of the path, while "linked" above stands in the middle of one;
    // both forms are tried below.
    fs::create_symlink(root_ / "real" / "native-media", root_ / "root-link");
    write_file(root_ / "plain-file", "x");
    struct Case {
        std::string root;
        std::string upload_error; // empty: accepted
        std::string download_error;
    };
    const std::string media = (root_ / "real" / "native-media").string();
    // A trailing slash and a "." are tolerated, but a link, a "..", a plain file or a missing
    // folder is refused. When the root itself is a link, the download queue reports the upload
    // code too, unlike in the other refusals.
    const Case cases[] = {
        {media, "", ""},
        {media + "/", "", ""},
        {(root_ / "real" / "." / "native-media").string() + "/", "", ""},
        {(root_ / "linked" / "native-media").string(), "native_upload_unsafe_path",
         "native_download_unsafe_path"},
        {(root_ / "real" / ".." / "real" / "native-media").string(), "native_upload_unsafe_path",
         "native_download_unsafe_path"},
        {(root_ / "root-link").string(), "native_upload_unsafe_path", "native_upload_unsafe_path"},
        {(root_ / "plain-file").string(), "native_upload_unsafe_path",
         "native_download_unsafe_path"},
        {(root_ / "missing").string(), "native_upload_unsafe_path", "native_download_unsafe_path"},
    };
    for (const Case& c : cases) {
        auto upload = tq::open_queue_dir(c.root, QueueKind::upload);
        auto download = tq::open_queue_dir(c.root, QueueKind::download);
        EXPECT_EQ(upload.has_value() ? "" : upload.error(), c.upload_error) << c.root;
        EXPECT_EQ(download.has_value() ? "" : download.error(), c.download_error) << c.root;
    }
}

TEST_F(QueueStoreTest, LinksInPlaceOfQueueFilesAreRefused) {
    testing_support::TempDir elsewhere;
    fs::create_directory_symlink(elsewhere.path(), upload_dir());
    EXPECT_EQ(error_of(tq::open_queue_dir(root_, QueueKind::upload)), "native_upload_unsafe_path");
    // Removes the link and not the folder behind it, so that the open below can make a real queue
    // folder.
    fs::remove(upload_dir());

    auto upload = open(QueueKind::upload);
    auto download = open(QueueKind::download);
    const std::string id = fixed_id('a');
    // The target is a valid record with the matching id, so the link alone can be the reason for
    // the refusal.
    write_file(elsewhere.path() / "target.json", json{{"id", id}}.dump());
    fs::create_symlink(elsewhere.path() / "target.json", upload_dir() / (id + ".json"));
    EXPECT_EQ(error_of(tq::load_queue(upload)), "native_upload_unsafe_path");
    EXPECT_EQ(error_of(tq::read_transfer_record(upload, id)), "native_upload_unsafe_path");

    // The target does not exist here, so following the link while opening the lock would create a
    // file outside the queue. The download queue reports the upload code for this.
    fs::create_symlink(elsewhere.path() / "lock", download_dir() / "queue.lock");
    EXPECT_EQ(error_of(tq::lock_queue(download)), "native_upload_unsafe_path");

    const std::string handle = fixed_id('b');
    fs::create_symlink(elsewhere.path() / "target.json", root_ / (handle + ".upload-pin.json"));
    EXPECT_EQ(error_of(tq::write_upload_pin(upload, handle, id)), "native_upload_unsafe_path");
    // The record names the handle whose pin is the link, so releasing has to look at that pin and
    // refuse it as well.
    json record = {{"id", id}, {"state", "uploaded"}, {"chunks", {{{"handle", handle}}}}};
    EXPECT_EQ(error_of(tq::release_upload_pins(upload, record)), "native_upload_unsafe_path");
    // Nothing was written through the links.
    EXPECT_EQ(read_file(elsewhere.path() / "target.json"), json({{"id", id}}).dump());
}

TEST_F(QueueStoreTest, WritesAreCompactWithKeysInByteOrder) {
    auto queue = open(QueueKind::upload);
    // The keys are given out of order at both levels. Sorted by bytes, "B" comes before "a", and
    // "é" follows "c" because its UTF-8 form starts with 0xC3.
    json value = json::parse(R"({"b":1,"a":{"é":true,"Z":null,"c":[1.5,"x"]},"B":"ü"})");
    ASSERT_TRUE(tq::write_json_atomic(queue.queue, "scope.json", value).has_value());
    EXPECT_EQ(read_file(upload_dir() / "scope.json"),
              R"({"B":"ü","a":{"Z":null,"c":[1.5,"x"],"é":true},"b":1})");
    EXPECT_FALSE(has_temporary(upload_dir()));
}

TEST_F(QueueStoreTest, FileSizeLimitHoldsOnWriteAndRead) {
    auto queue = open(QueueKind::download);
    const std::string id = fixed_id('c');
    // Exactly at the limit, which both the write and the load must still accept.
    json record = record_of_size(id, tq::kFileLimit);
    ASSERT_TRUE(tq::write_json_atomic(queue.queue, id + ".json", record).has_value());
    // Kept to show later that the refused larger write left the existing file unchanged.
    const std::string written = read_file(download_dir() / (id + ".json"));
    EXPECT_EQ(written.size(), tq::kFileLimit);
    ASSERT_TRUE(tq::load_queue(queue).has_value());

    // One byte more is refused before the disk is touched.
    EXPECT_EQ(error_of(tq::write_json_atomic(queue.queue, id + ".json",
                                             record_of_size(id, tq::kFileLimit + 1))),
              "native_upload_invalid_state");
    EXPECT_EQ(read_file(download_dir() / (id + ".json")), written);
    EXPECT_FALSE(has_temporary(download_dir()));

    // A file grown past the limit makes the download load fail with the shared code.
    write_file(download_dir() / (id + ".json"), written + " ");
    // The added space leaves the JSON valid, so only the size can cause the refusal.
    EXPECT_EQ(error_of(tq::load_queue(queue)), "native_upload_invalid_state");
}

TEST_F(QueueStoreTest, BoundedReadRefusesWhatIsNotOneJsonValue) {
    auto queue = open(QueueKind::upload);
    struct Case {
        std::string bytes;
        std::string error;
    };
    // Whitespace around a value is accepted, while a byte order mark, a second value, a cut-off or
    // empty text and a byte that is not UTF-8 are refused. The last case holds 600 brackets inside
    // one text, more than the 256 levels allowed, and an escaped quote that must not be taken for
    // the end of that text.
    const Case cases[] = {
        {R"({"a":1})", ""},
        {" [1] \n", ""},
        {"\xEF\xBB\xBF{}", "native_upload_invalid_state"},
        {"{} {}", "native_upload_invalid_state"},
        {"{", "native_upload_invalid_state"},
        {"", "native_upload_invalid_state"},
        {"\"\xFF\"", "native_upload_invalid_state"},
        // Nested as deep as outside JSON may, one level more, and far more inside the size cap.
        {nested_arrays(256), ""},
        {nested_arrays(257), "native_upload_invalid_state"},
        {R"({"a":)" + nested_arrays(99999) + "}", "native_upload_invalid_state"},
        // Brackets inside texts are no nesting.
        {"[\"" + std::string(300, '[') + "\\\"" + std::string(300, '{') + "\"]", ""},
    };
    for (const Case& c : cases) {
        // Written directly so that invalid bytes reach the reader; write_json_atomic takes a
        // parsed value and could not produce them.
        write_file(upload_dir() / "scope.json", c.bytes);
        auto read = tq::read_json_file(queue.queue, "scope.json");
        EXPECT_EQ(read.has_value() ? "" : read.error(), c.error) << c.bytes.substr(0, 80);
    }
    // A file that is absent is a storage error, kept apart from one that is present but invalid.
    EXPECT_EQ(error_of(tq::read_json_file(queue.queue, "missing.json")),
              "native_upload_storage_error");
}

TEST_F(QueueStoreTest, RecordNestedTooDeepStopsTheLoadAsAnUnreadableOneDoes) {
    for (QueueKind kind : {QueueKind::upload, QueueKind::download}) {
        auto queue = open(kind);
        const fs::path folder = kind == QueueKind::upload ? upload_dir() : download_dir();
        const std::string id = fixed_id('d');
        // The 199996 brackets and 66 other bytes make 200062 bytes. The assertion below keeps this
        // under the file limit, so the depth and not the size is what gets refused.
        const std::string deep =
            R"({"id":")" + id + R"(","response":{"item":)" + nested_arrays(99998) + "}}";
        ASSERT_LT(deep.size(), tq::kFileLimit);
        // The first text lacks its closing brace and the second is complete but too deep. Both
        // must fail alike, in the full load and in the read of a single record.
        for (const std::string& text : {std::string(R"({"id":")" + id + R"(")"), deep}) {
            write_file(folder / (id + ".json"), text);
            EXPECT_EQ(error_of(tq::load_queue(queue)), "native_upload_invalid_state");
            EXPECT_EQ(error_of(tq::read_transfer_record(queue, id)), "native_upload_invalid_state");
        }
    }
}

// read_json_file reports a missing scope.json as a storage error, but the scope reader turns that
// absence into an empty object, so a new queue needs no scope file.
TEST_F(QueueStoreTest, MissingScopeReadsAsTheEmptyObject) {
    auto queue = open(QueueKind::upload);
    auto scope = tq::read_transfer_scope(queue);
    ASSERT_TRUE(scope.has_value());
    EXPECT_EQ(*scope, json::object());
}

TEST_F(QueueStoreTest, LoadTakesOnlyCanonicalRecordsInQueueOrder) {
    auto queue = open(QueueKind::download);
    // Only the first digit differs, as in a0000000-0000-4000-8000-000000000000, so the letter
    // alone decides the order by id.
    const std::string a = "a" + fixed_id('0').substr(1);
    const std::string b = "b" + fixed_id('0').substr(1);
    const std::string c = "c" + fixed_id('0').substr(1);
    const std::string d = "d" + fixed_id('0').substr(1);
    const std::string e = "e" + fixed_id('0').substr(1);
    // Written in neither id order nor time order, so the expected result cannot come from the
    // order of creation.
    put_record(download_dir(), {{"id", b}, {"nextAttemptAt", 5}});
    put_record(download_dir(), {{"id", c}});
    put_record(download_dir(), {{"id", a}, {"nextAttemptAt", 5}});
    put_record(download_dir(), {{"id", d}, {"nextAttemptAt", -3}});
    put_record(download_dir(), {{"id", e}, {"nextAttemptAt", 2.5}});
    std::string upper = fixed_id('f');
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // None of these names is a lower-case UUID followed by .json. Each file holds text that does
    // not parse, so the load would fail if it opened one of them as a record.
    for (const std::string& name :
         {std::string("scope.json"), std::string("worker.lock"), std::string("queue.lock"),
          a + ".active.lock", a + "." + common::new_uuid_v4() + ".tmp", std::string("x.tmp"),
          upper + ".json", std::string(".json"), fixed_id('1') + ".json.bak"})
        write_file(download_dir() / name, "not json");

    auto records = tq::load_queue(queue);
    ASSERT_TRUE(records.has_value()) << records.error();
    std::vector<std::string> ids;
    for (const json& record : *records)
        ids.push_back(record.at("id"));
    // c, d and e have a missing, a negative and a fractional time, yet they come first in id
    // order, as equal times would. Compared as plain numbers, -3 would put d ahead of a missing
    // time read as 0. The tie at 5 puts a before b.
    EXPECT_EQ(ids, (std::vector<std::string>{c, d, e, a, b}));
}

TEST_F(QueueStoreTest, RecordWhoseIdDiffersFromItsNameStopsTheLoad) {
    for (QueueKind kind : {QueueKind::upload, QueueKind::download}) {
        auto queue = open(kind);
        const fs::path& folder = queue.queue.path;
        // The content is valid JSON with a valid id, so only the mismatch with the file name is
        // wrong. Unlike unreadable text, this gives each kind of queue its own error code.
        write_file(folder / (fixed_id('1') + ".json"), json{{"id", fixed_id('2')}}.dump());
        EXPECT_EQ(error_of(tq::load_queue(queue)), kind == QueueKind::upload
                                                       ? "native_upload_invalid_state"
                                                       : "native_download_invalid_state");
    }
}

TEST_F(QueueStoreTest, LoadAcceptsTwoThousandRecordsAndNoMore) {
    for (QueueKind kind : {QueueKind::upload, QueueKind::download}) {
        auto queue = open(kind);
        // Random ids keep the file names distinct, so 2000 calls leave 2000 records. One more must
        // fail the whole load instead of being left out.
        for (int i = 0; i < 2000; ++i)
            put_record(queue.queue.path, {{"id", common::new_uuid_v4()}});
        auto loaded = tq::load_queue(queue);
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
        EXPECT_EQ(loaded->size(), 2000u);
        put_record(queue.queue.path, {{"id", common::new_uuid_v4()}});
        EXPECT_EQ(error_of(tq::load_queue(queue)), kind == QueueKind::upload
                                                       ? "native_upload_queue_full"
                                                       : "native_download_queue_full");
    }
}

// One starting population and its expected outcome. The three counts add up to the records on disk
// before the call.
struct CapacityCase {
    const char* name;
    int prunable;
    // Acknowledged records that must survive: uploads that still carry a server token, and
    // downloads in the blocked state.
    int unprunable_acknowledged;
    int unacknowledged;
    // Holds the upload code, or nothing when the call should succeed; the test swaps in the
    // download code for that kind.
    std::string error;
    // How many of the prunable records must go, which can be above zero even when the call then
    // fails.
    int removed;
};

class CapacityTest : public QueueFixture,
                     public ::testing::WithParamInterface<std::tuple<QueueKind, CapacityCase>> {};

TEST_P(CapacityTest, PrunesOldestFinishedRecordsThenCounts) {
    auto [kind, c] = GetParam();
    auto queue = open(kind);
    const bool upload = kind == QueueKind::upload;
    std::vector<std::pair<std::uint64_t, std::string>> prunable;
    for (int i = 0; i < c.prunable; ++i) {
        std::string id = common::new_uuid_v4();
        // Update times run backwards against the ids, so the prune order is not the load order.
        std::uint64_t updated = 1000000 - static_cast<std::uint64_t>(i) * 7 % 5000;
        // Here i = 0 gives 1000000, i = 714 gives 995002 and i = 715 wraps round to 999995. As 7
        // and 5000 share no factor, the times stay distinct for the 1200 records at most, so which
        // are oldest is never in doubt.
        prunable.emplace_back(updated, id);
        put_record(queue.queue.path, {{"id", id},
                                      {"acknowledged", true},
                                      {"state", upload ? "uploaded" : "downloaded"},
                                      {"updatedAt", updated}});
    }
    // Their time of 1 is older than that of any prunable record, so pruning by age alone would
    // take them first and the check below would notice.
    for (int i = 0; i < c.unprunable_acknowledged; ++i)
        put_record(queue.queue.path, {{"id", common::new_uuid_v4()},
                                      {"acknowledged", true},
                                      {"state", upload ? "uploaded" : "blocked"},
                                      {"serverToken", "t"},
                                      {"updatedAt", 1}});
    for (int i = 0; i < c.unacknowledged; ++i)
        put_record(queue.queue.path,
                   {{"id", common::new_uuid_v4()}, {"state", "queued"}, {"updatedAt", 1}});
    // Counted before the call, since pruning may shrink the folder.
    const std::size_t before = c.prunable + c.unprunable_acknowledged + c.unacknowledged;

    auto result = upload ? tq::ensure_upload_capacity(queue) : tq::ensure_download_capacity(queue);
    std::string expected = c.error;
    if (!expected.empty() && !upload)
        expected = "native_download_queue_full";
    EXPECT_EQ(error_of(result) == "(succeeded)" ? "" : error_of(result), expected) << c.name;
    auto after = tq::load_queue(queue);
    ASSERT_TRUE(after.has_value());
    // Checked for failing cases too, because records pruned before a refusal stay removed: 1950
    // with 1200 prunable and 150 unacknowledged drops to 1750 and is still refused.
    EXPECT_EQ(after->size(), before - c.removed) << c.name;

    // The removed ones are the oldest by updatedAt.
    std::stable_sort(prunable.begin(), prunable.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    // In the sorted list, the entries below c.removed must be gone and the later ones still
    // present. This pins down which records went, where the count alone would not.
    for (int i = 0; i < static_cast<int>(prunable.size()); ++i)
        EXPECT_EQ(fs::exists(queue.queue.path / (prunable[i].second + ".json")), i >= c.removed)
            << c.name << " #" << i;
}

// Combine runs the seven cases for both kinds, 14 tests in all. Pruning leaves the 1000 newest
// prunable records, so 1200 lose 200 while 900 or 1000 lose none. Unacknowledged records are
// refused at 100 and accepted at 99. The 2000 case has only 10 of them but fails because the total
// is full and nothing can be pruned.
INSTANTIATE_TEST_SUITE_P(
    Cases, CapacityTest,
    ::testing::Combine(
        ::testing::Values(QueueKind::upload, QueueKind::download),
        ::testing::Values(CapacityCase{"1899 with 150 unacknowledged", 1000, 749, 150,
                                       "native_upload_queue_full", 0},
                          CapacityCase{"1950 with 1200 prunable", 1200, 700, 50, "", 200},
                          CapacityCase{"1950 with 1200 prunable, 150 unacknowledged", 1200, 600,
                                       150, "native_upload_queue_full", 200},
                          CapacityCase{"1950 with 900 prunable", 900, 1000, 50, "", 0},
                          CapacityCase{"1950 with 900 prunable, 100 unacknowledged", 900, 950, 100,
                                       "native_upload_queue_full", 0},
                          CapacityCase{"2000 with nothing prunable", 0, 1990, 10,
                                       "native_upload_queue_full", 0},
                          CapacityCase{"99 unacknowledged", 0, 0, 99, "", 0})));

TEST_F(QueueStoreTest, PruneOfCancelledUploadWaitsForItsJob) {
    auto queue = open(QueueKind::upload);
    std::string busy;
    // All 1900 are prunable and 1000 are kept, so 900 are due to go. The first has time 0, which
    // makes it the oldest and puts it among them.
    for (int i = 0; i < 1900; ++i) {
        std::string id = common::new_uuid_v4();
        put_record(upload_dir(),
                   {{"id", id}, {"acknowledged", true}, {"state", "cancelled"}, {"updatedAt", i}});
        if (i == 0)
            busy = id;
    }
    // Stands for a job still running on that upload; the lock stays in this variable while the
    // prune is tried.
    auto job = tq::lock_file(queue.queue, busy + ".active.lock", tq::LockWait::try_only,
                             "native_upload_storage_error");
    // The outer value says the call worked, the inner one that the lock was obtained; a lock held
    // elsewhere leaves the inner one empty.
    ASSERT_TRUE(job.has_value() && job->has_value());
    EXPECT_EQ(error_of(tq::ensure_upload_capacity(queue)), "native_upload_stopping");
    EXPECT_TRUE(fs::exists(upload_dir() / (busy + ".json")));
}

TEST_F(QueueStoreTest, PrunedUploadTakesItsActiveLockFileWithIt) {
    auto queue = open(QueueKind::upload);
    // Time 0 against 10 and later for the others makes this one of the 1000 records to be removed.
    std::string pruned = fixed_id('0');
    put_record(upload_dir(),
               {{"id", pruned}, {"acknowledged", true}, {"state", "uploaded"}, {"updatedAt", 0}});
    for (int i = 0; i < 1999; ++i)
        put_record(upload_dir(), {{"id", common::new_uuid_v4()},
                                  {"acknowledged", true},
                                  {"state", "duplicate"},
                                  {"updatedAt", 10 + i}});
    // Nobody holds this lock, so it is a leftover file that must not stop the prune.
    write_file(upload_dir() / (pruned + ".active.lock"), "");
    ASSERT_TRUE(tq::ensure_upload_capacity(queue).has_value());
    EXPECT_FALSE(fs::exists(upload_dir() / (pruned + ".json")));
    EXPECT_FALSE(fs::exists(upload_dir() / (pruned + ".active.lock")));
    // 2000 prunable records keep the 1000 newest, and no lock file of the removed ones.
    EXPECT_EQ(folder_names(upload_dir()).size(), 1000u);
}

TEST_F(QueueStoreTest, UploadPinsBelongToOneUploadId) {
    auto queue = open(QueueKind::upload);
    const std::string id = fixed_id('1'), other = fixed_id('2');
    const std::string mine = fixed_id('a'), theirs = fixed_id('b'), downloads = fixed_id('c');
    ASSERT_TRUE(tq::write_upload_pin(queue, mine, id).has_value());
    EXPECT_EQ(read_file(root_ / (mine + ".upload-pin.json")),
              json({{"handle", mine}, {"id", id}}).dump());
    EXPECT_TRUE(tq::write_upload_pin(queue, mine, id).has_value()) << "rewritten for the same id";
    ASSERT_TRUE(tq::write_upload_pin(queue, theirs, other).has_value());
    EXPECT_EQ(error_of(tq::write_upload_pin(queue, theirs, id)), "transfer_chunk_already_queued");
    // This pin names the same upload id but belongs to a download, so the id alone does not allow
    // an upload to take it over.
    write_file(root_ / (downloads + ".upload-pin.json"),
               json{{"direction", "download"}, {"handle", downloads}, {"id", id}}.dump());
    EXPECT_EQ(error_of(tq::write_upload_pin(queue, downloads, id)),
              "transfer_chunk_already_queued");
    // The handle differs from a valid one only by its capital letter, which is enough to refuse
    // it.
    EXPECT_EQ(error_of(tq::write_upload_pin(queue, "A" + mine.substr(1), id)),
              "invalid_file_handle");

    // The four chunks cover the pin of this upload, a pin of another upload, a download pin with
    // this id and a handle without a pin, which must not make the release fail.
    json record = {{"id", id},
                   {"state", "uploaded"},
                   {"chunks",
                    {{{"handle", mine}},
                     {{"handle", theirs}},
                     {{"handle", downloads}},
                     {{"handle", fixed_id('d')}}}}};
    ASSERT_TRUE(tq::release_upload_pins(queue, record).has_value());
    EXPECT_FALSE(fs::exists(root_ / (mine + ".upload-pin.json")));
    EXPECT_TRUE(fs::exists(root_ / (theirs + ".upload-pin.json")));
    // A pin naming this id goes whatever its direction.
    EXPECT_FALSE(fs::exists(root_ / (downloads + ".upload-pin.json")));
}

TEST_F(QueueStoreTest, QueueLockExcludesThreadsOfOneProcess) {
    auto queue = open(QueueKind::upload);
    auto held = tq::lock_queue(queue);
    ASSERT_TRUE(held.has_value());
    // Starts empty, so the comparison with false at the end also fails if the thread never stored
    // a result.
    std::optional<bool> other_got_it;
    std::thread([&] {
        // try_only makes the second attempt return at once; a waiting lock would never finish,
        // because held lasts until the test ends and the join comes first.
        auto attempt = tq::lock_file(queue.queue, "queue.lock", tq::LockWait::try_only,
                                     "native_upload_storage_error");
        other_got_it = attempt.has_value() && attempt->has_value();
    }).join();
    EXPECT_EQ(other_got_it, false);
}

#ifdef TARNWICK_TEST_BUILD
TEST_F(QueueStoreTest, ClockBefore1970ReadsAsZero) {
    auto queue = open(QueueKind::upload);
    // Five seconds before 1970 would wrap to a huge number in an unsigned count of milliseconds,
    // so the clock must stop at zero.
    tq::set_test_clock(-5000);
    EXPECT_EQ(tq::now_millis(), 0u);
    json record = {{"id", fixed_id('7')}, {"updatedAt", 99}};
    // Saving stamps the record with the current time, so the 99 given here must read back as 0.
    ASSERT_TRUE(tq::save_transfer_record(queue, record).has_value());
    // Returns to the real clock, which the last check confirms and which later tests in the same
    // process need.
    tq::set_test_clock(std::nullopt);
    auto saved = tq::read_transfer_record(queue, fixed_id('7'));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->at("updatedAt"), 0);
    EXPECT_GT(tq::now_millis(), 1700000000000u);
}
#endif

} // namespace
} // namespace queue_testing
