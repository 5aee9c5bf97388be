/*
 * Exercises the on-disk store: opening its folder, the session lock, reading and replacing record
 * files, the live set of handles, and the naming rules. Most tests open a store in a fresh
 * temporary folder, place files or links beside it by hand, and compare the resulting bytes or
 * error texts exactly. A record is written to a `.json.tmp` file that then takes the place of the
 * `.json` file, and several tests stop that sequence at different points. Lock behaviour is
 * observed from outside, by trying to lock the same file through another descriptor or another
 * process.
 */
#include "media_store/native_file_store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace {

namespace fs = std::filesystem;
using media_store::CachePurpose;
using media_store::MediaFile;
using testing_support::TempDir;

constexpr const char* kHandle = "3f2c6a4e-9b1d-4c8e-a7f0-12ab34cd56ef";
constexpr const char* kOtherHandle = "8a7b6c5d-4e3f-4a1b-9c8d-7e6f5a4b3c2d";

// The ASSERT ends just this helper and not the calling test, which goes on with its next statement
// after a failure.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// shows that the file exists.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Only metadata is built here. No `.bin` file is written to go with it, and loading a record does
// not require one.
MediaFile record(std::string handle = kHandle) {
    MediaFile file;
    file.handle = std::move(handle);
    file.name = "报告.pdf";
    file.mime = "application/pdf";
    file.byte_length = 12;
    return file;
}

std::string stored_text(const MediaFile& file) {
    return media_store::serialize_media_file(file).value();
}

// A second open file description of the lock file: flock conflicts with our own one too.
bool can_flock(const fs::path& path, int operation) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    // LOCK_NB turns a conflict into an immediate false where the call would otherwise block.
    // Closing the descriptor drops any lock gained, so a probe leaves nothing behind that could
    // disturb the next one.
    bool locked = ::flock(fd, operation | LOCK_NB) == 0;
    ::close(fd);
    return locked;
}

class NativeFileStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Neither `data` nor `native-media` exists yet, so opening has to create the missing
        // parents as well.
        auto opened = media_store::open_native_file_store(temp_.path() / "data" / "native-media");
        ASSERT_TRUE(opened.has_value()) << opened.error();
        store_.emplace(std::move(opened).value());
    }
    // Reads through `store_`, so a test that resets the store has to work out its paths, including
    // those from `at`, beforehand.
    const fs::path& root() const { return store_->root(); }
    fs::path at(const std::string& name) const { return root() / name; }

    // Members are destroyed in reverse order, so the store and its lock go before the folder they
    // live in. The store is an optional so that a test can also end it early.
    TempDir temp_;
    std::optional<media_store::NativeFileStore> store_;
};

TEST(FileHandleRule, AcceptsOnlyTheCanonicalForm) {
    struct Case {
        const char* text;
        bool valid;
    };
    // The accepted form is 36 characters, lower-case hex with hyphens in fixed places; version and
    // variant digits are free. The case with `a7f012-ab34` has the right length and a misplaced
    // hyphen, so counting characters is not enough.
    const Case cases[] = {
        {"3f2c6a4e-9b1d-4c8e-a7f0-12ab34cd56ef", true},
        {"00000000-0000-0000-0000-000000000000", true},
        {"3f2c6a4e-9b1d-1c8e-c7f0-12ab34cd56ef", true}, // any version and variant
        {"3F2c6a4e-9b1d-4c8e-a7f0-12ab34cd56ef", false},
        {"{3f2c6a4e-9b1d-4c8e-a7f0-12ab34cd56ef}", false},
        {"urn:uuid:3f2c6a4e-9b1d-4c8e-a7f0-12ab34cd56ef", false},
        {"3f2c6a4e9b1d4c8ea7f012ab34cd56ef", false},
        {" 3f2c6a4e-9b1d-4c8e-a7f0-12ab34cd56ef", false},
        {"3f2c6a4e-9b1d-4c8e-a7f0-12ab34cd56ef\n", false},
        {"3f2c6a4e-9b1d-4c8e-a7f0-12ab34cd56e", false},
        {"3f2c6a4e-9b1d-4c8e-a7f012-ab34cd56ef", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(media_store::is_valid_file_handle(c.text), c.valid) << '"' << c.text << '"';
}

TEST_F(NativeFileStoreTest, RootIsTheCanonicalFolderAndHoldsOnlyTheLockFile) {
    EXPECT_EQ(root(), fs::canonical(temp_.path() / "data" / "native-media"));
    EXPECT_TRUE(root().is_absolute());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root()))
        names.push_back(entry.path().filename());
    // Comparing the whole list shows that opening leaves nothing in the folder besides the lock
    // file.
    EXPECT_EQ(names, std::vector<std::string>{".cache-sessions.lock"});
    EXPECT_TRUE(media_store::is_valid_file_handle(store_->cache_session_id()));
    // Index 14 is the first digit of the third group, after 8 + 1 + 4 + 1 characters, and holds
    // the UUID version.
    EXPECT_EQ(store_->cache_session_id()[14], '4');
    EXPECT_TRUE(store_->session_available().load());
}

TEST_F(NativeFileStoreTest, PathRuleRefusesBadHandlesAndSymbolicLinks) {
    // The file does not exist, so building a path does not depend on its presence. The suffix may
    // itself contain a dot.
    auto path = media_store::native_file_path(root(), kHandle, "upload-pin.json");
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path.value(), root() / (std::string(kHandle) + ".upload-pin.json"));

    auto upper =
        media_store::native_file_path(root(), "3F2C6A4E-9B1D-4C8E-A7F0-12AB34CD56EF", "json");
    ASSERT_FALSE(upper.has_value());
    EXPECT_EQ(upper.error(), "invalid_file_handle");

    // The target is never created. A check that follows the link would report that nothing is
    // there, so the link itself has to be examined.
    fs::create_symlink(at("elsewhere"), at(std::string(kHandle) + ".bin")); // dangling counts too
    auto link = media_store::native_file_path(root(), kHandle, "bin");
    ASSERT_FALSE(link.has_value());
    EXPECT_EQ(link.error(), "invalid_file_handle: symbolic links are not owned files");
}

TEST_F(NativeFileStoreTest, WrittenRecordIsTheCompactStoredFormAndLoadsBack) {
    MediaFile file = record();
    file.cache_purpose = CachePurpose::download;
    file.cache_created_at = 1700000000000;
    file.cache_session_id = store_->cache_session_id();
    ASSERT_TRUE(media_store::write_native_file_record(root(), file).has_value());

    // The bytes on disk must equal the serialised text exactly, with no newline or indentation
    // added.
    EXPECT_EQ(read_file(at(std::string(kHandle) + ".json")), stored_text(file));
    EXPECT_FALSE(fs::exists(at(std::string(kHandle) + ".json.tmp")));
    auto loaded = media_store::load_native_file_record(root(), kHandle);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(stored_text(loaded.value()), stored_text(file));
}

TEST_F(NativeFileStoreTest, LoadRefusesSymbolicLinksAtEitherFile) {
    std::string json = std::string(kHandle) + ".json";
    // The link leads to a perfectly valid record, so the refusal can come only from the link.
    write_file(at("real.json"), stored_text(record()));
    fs::create_symlink(at("real.json"), at(json));
    auto through_json = media_store::load_native_file_record(root(), kHandle);
    ASSERT_FALSE(through_json.has_value());
    EXPECT_EQ(through_json.error(), "invalid_file_handle: symbolic links are not owned files");

    // Without this removal the next write would go through the link into `real.json`, and the
    // second load would fail for the first reason again, not because of the `.bin` link.
    fs::remove(at(json));
    write_file(at(json), stored_text(record()));
    fs::create_symlink(at("real.bin"), at(std::string(kHandle) + ".bin"));
    auto through_bin = media_store::load_native_file_record(root(), kHandle);
    ASSERT_FALSE(through_bin.has_value());
    EXPECT_EQ(through_bin.error(), "invalid_file_handle: symbolic links are not owned files");
}

TEST_F(NativeFileStoreTest, LoadChecksTheRecordAgainstItsHandle) {
    struct Case {
        const char* what;
        MediaFile file;
        bool loads;
    };
    MediaFile not_owned = record();
    not_owned.owned = false;
    MediaFile too_long = record();
    too_long.byte_length = 2'000'000'000;
    MediaFile longest = record();
    longest.byte_length = 1'999'999'999;
    // The record's own handle must match the name of the file it was read from, and the byte
    // length must stay below 2,000,000,000. These mismatches share one error text, unlike records
    // that cannot be decoded.
    const Case cases[] = {
        {"a record copied from another handle", record(kOtherHandle), false},
        {"not owned", not_owned, false},
        {"2,000,000,000 bytes", too_long, false},
        {"1,999,999,999 bytes", longest, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(at(std::string(kHandle) + ".json"), stored_text(c.file));
        auto loaded = media_store::load_native_file_record(root(), kHandle);
        if (c.loads) {
            ASSERT_TRUE(loaded.has_value()) << loaded.error();
            EXPECT_EQ(loaded->byte_length, c.file.byte_length);
        } else {
            ASSERT_FALSE(loaded.has_value());
            EXPECT_EQ(loaded.error(), "invalid_file_metadata");
        }
    }
}

TEST_F(NativeFileStoreTest, LoadOfAHandleNeverCreatedAnswersTheSystemText) {
    auto loaded = media_store::load_native_file_record(root(), kHandle);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), "native_file: No such file or directory");
}

TEST_F(NativeFileStoreTest, LoadDecodesOnlyTheFirst16KiB) {
    std::string text = stored_text(record());
    std::string json = std::string(kHandle) + ".json";

    // The 20000 spaces push the garbage past byte 16384, where it is not read. What is read is a
    // record followed by blanks, which the decoder accepts.
    write_file(at(json), text + std::string(20000, ' ') + "garbage");
    EXPECT_TRUE(media_store::load_native_file_record(root(), kHandle).has_value());

    // The closing brace as byte 16,384 loads; one byte later it is never read.
    MediaFile padded = record();
    // Replaces the old name's bytes with just enough letters to bring the whole text to 16384
    // bytes: the text without the old name, plus the new one. This works because neither name
    // contains a character that needs escaping.
    padded.name = std::string(16384 - text.size() + padded.name.size(), 'n');
    write_file(at(json), stored_text(padded));
    ASSERT_EQ(read_file(at(json)).size(), 16384u);
    EXPECT_TRUE(media_store::load_native_file_record(root(), kHandle).has_value());

    padded.name += "n";
    write_file(at(json), stored_text(padded));
    auto cut = media_store::load_native_file_record(root(), kHandle);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().rfind("native_file: ", 0), 0u) << cut.error();
    EXPECT_NE(cut.error().find("end of input"), std::string::npos) << cut.error();
}

TEST_F(NativeFileStoreTest, UndecodableRecordAnswersTheReaderFault) {
    write_file(at(std::string(kHandle) + ".json"),
               R"({"handle":")" + std::string(kHandle) + R"(","handle":"x"})");
    auto loaded = media_store::load_native_file_record(root(), kHandle);
    ASSERT_FALSE(loaded.has_value());
    // The opening `{"handle":"` takes 11 columns, the handle 36, then a quote and a comma bring it
    // to 49, so the second key starts at column 50.
    EXPECT_EQ(loaded.error(), "native_file: duplicate field `handle` at line 1 column 50");
}

TEST_F(NativeFileStoreTest, RewriteDropsUnknownKeysAndRestoresTheOrder) {
    std::string json = std::string(kHandle) + ".json";
    // Holds the keys in reverse order, with a folder and a null cache field. After one load and
    // write the folder and the null are gone, because a record keeps no trace of keys it does not
    // store.
    write_file(at(json), R"({"complete":true,"folder":{"version":1},"cacheSessionId":null,)"
                         R"("owned":true,"byteLength":3,"mime":"m","name":"n","handle":")" +
                             std::string(kHandle) + R"("})");
    auto loaded = media_store::load_native_file_record(root(), kHandle);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    ASSERT_TRUE(media_store::write_native_file_record(root(), loaded.value()).has_value());
    EXPECT_EQ(read_file(at(json)), R"({"handle":")" + std::string(kHandle) +
                                       R"(","name":"n","mime":"m","byteLength":3,"owned":true,)"
                                       R"("complete":true})");
}

TEST_F(NativeFileStoreTest, FailedWriteAfterTheTemporaryKeepsTheOldRecord) {
    std::string json = std::string(kHandle) + ".json";
    std::string tmp = json + ".tmp";
    MediaFile first = record();
    ASSERT_TRUE(media_store::write_native_file_record(root(), first).has_value());

    // A text that is not UTF-8 fails the serialisation once the temporary exists.
    MediaFile broken = record();
    broken.name = "bad\xff";
    auto failed = media_store::write_native_file_record(root(), broken);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().rfind("native_file: ", 0), 0u) << failed.error();
    // The failed write leaves its temporary behind, and the old record is untouched because it is
    // replaced only after the new text is complete.
    EXPECT_TRUE(fs::exists(at(tmp)));
    EXPECT_EQ(read_file(at(json)), stored_text(first));
    EXPECT_EQ(media_store::load_native_file_record(root(), kHandle)->name, first.name);

    // The next write must cope with the leftover temporary, and removes it by moving it into
    // place.
    MediaFile finished = record();
    finished.complete = true;
    ASSERT_TRUE(media_store::write_native_file_record(root(), finished).has_value());
    EXPECT_FALSE(fs::exists(at(tmp)));
    EXPECT_TRUE(media_store::load_native_file_record(root(), kHandle)->complete);
}

TEST_F(NativeFileStoreTest, TemporaryThatCannotBeCreatedLeavesTheOldRecord) {
    std::string json = std::string(kHandle) + ".json";
    ASSERT_TRUE(media_store::write_native_file_record(root(), record()).has_value());
    // A directory cannot be opened for writing, which makes the very first step of the write fail.
    fs::create_directory(at(json + ".tmp"));
    MediaFile finished = record();
    finished.complete = true;
    auto failed = media_store::write_native_file_record(root(), finished);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "native_file: Is a directory");
    EXPECT_FALSE(media_store::load_native_file_record(root(), kHandle)->complete);
}

TEST_F(NativeFileStoreTest, LeftoverTemporaryOfACrashIsIgnoredAndThenReplaced) {
    std::string json = std::string(kHandle) + ".json";
    ASSERT_TRUE(media_store::write_native_file_record(root(), record()).has_value());
    // Stands for a process that stopped halfway through writing. Loading looks at the `.json` file
    // alone, so the broken text is never decoded.
    write_file(at(json + ".tmp"), R"({"handle":"half wri)");
    EXPECT_TRUE(media_store::load_native_file_record(root(), kHandle).has_value());

    MediaFile finished = record();
    finished.complete = true;
    ASSERT_TRUE(media_store::write_native_file_record(root(), finished).has_value());
    EXPECT_FALSE(fs::exists(at(json + ".tmp")));
    EXPECT_EQ(read_file(at(json)), stored_text(finished));
}

TEST_F(NativeFileStoreTest, RecordWriteRefusesASymbolicLinkAtTheTemporary) {
    // Opening the temporary through this link would create `victim`, so the last check shows that
    // the refusal came before any file was created.
    fs::create_symlink(at("victim"), at(std::string(kHandle) + ".json.tmp"));
    auto failed = media_store::write_native_file_record(root(), record());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "invalid_file_handle: symbolic links are not owned files");
    EXPECT_FALSE(fs::exists(at("victim")));
}

TEST_F(NativeFileStoreTest, OpenStoreHoldsASharedLockOnTheSessionFile) {
    // The path is taken before the reset, since `at` needs the open store.
    fs::path lock = at(".cache-sessions.lock");
    // A shared lock is told apart from an exclusive one by trying both kinds: another shared lock
    // is granted, an exclusive one is not.
    EXPECT_FALSE(can_flock(lock, LOCK_EX));
    EXPECT_TRUE(can_flock(lock, LOCK_SH));
    store_.reset();
    EXPECT_TRUE(can_flock(lock, LOCK_EX));
}

TEST_F(NativeFileStoreTest, StoresOpenedOneAfterTheOtherEachHoldTheirOwnSession) {
    auto second = media_store::open_native_file_store(temp_.path() / "data" / "native-media");
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(second->root(), root());
    EXPECT_NE(second->cache_session_id(), store_->cache_session_id());

    fs::path lock = at(".cache-sessions.lock");
    // An flock belongs to the open file description, so ending the first store must not release
    // the lock that the second took through its own.
    store_.reset();
    EXPECT_FALSE(can_flock(lock, LOCK_EX)) << "the second store lost its shared lock";
}

TEST_F(NativeFileStoreTest, CopySharesTheLockFileFlagAndLiveSet) {
    media_store::NativeFileStore copy = *store_;
    EXPECT_EQ(copy.root(), root());
    EXPECT_EQ(copy.cache_session_id(), store_->cache_session_id());
    EXPECT_EQ(&copy.session_lock_file(), &store_->session_lock_file());

    // Registers through the copy and looks in the original, then clears the flag on the original
    // and registers through the copy, so sharing is shown in both directions.
    ASSERT_TRUE(media_store::register_session_handle(copy, kHandle).has_value());
    EXPECT_TRUE(store_->live_set().handles.contains(kHandle));

    store_->session_available().store(false);
    auto refused = media_store::register_session_handle(copy, kOtherHandle);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "cache_session_unavailable_restart_required");
    // A refused handle must not be added, so the count stays at the one registered earlier.
    EXPECT_EQ(store_->live_set().handles.size(), 1u);
}

TEST_F(NativeFileStoreTest, RegisteringTwiceChangesNothing) {
    ASSERT_TRUE(media_store::register_session_handle(*store_, kHandle).has_value());
    ASSERT_TRUE(media_store::register_session_handle(*store_, kHandle).has_value());
    EXPECT_EQ(store_->live_set().handles.size(), 1u);
}

TEST_F(NativeFileStoreTest, PoisonedLiveSetAnswersThePoisonText) {
    try {
        // The guard has to be alive when the exception is thrown: its destruction during unwinding
        // is what marks the mutex as poisoned. A later registration then reports this and leaves
        // the set empty.
        auto guard = store_->live_set().mutex.lock();
        throw std::runtime_error("failed while holding the live set");
    } catch (const std::runtime_error&) {
    }
    auto refused = media_store::register_session_handle(*store_, kHandle);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "native_file: poisoned lock: another task failed inside");
    EXPECT_TRUE(store_->live_set().handles.empty());
}

TEST(NativeFileStoreOpen, RefusesALockFileThatIsASymbolicLink) {
    TempDir temp;
    fs::path folder = temp.path() / "native-media";
    fs::create_directories(folder);
    write_file(temp.path() / "target", "");
    // One target exists and the other does not, because creating a lock file through a dangling
    // link would bring the target into being.
    for (const fs::path& target : {temp.path() / "target", temp.path() / "missing"}) {
        SCOPED_TRACE(target);
        // On the first pass there is nothing to remove, which is not an error; on the second it
        // clears the link of the previous pass.
        fs::remove(folder / ".cache-sessions.lock");
        fs::create_symlink(target, folder / ".cache-sessions.lock");
        auto opened = media_store::open_native_file_store(folder);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), "invalid_cache_session_lock");
    }
    EXPECT_FALSE(fs::exists(temp.path() / "missing"));
    // No lock may remain on the link's target after the refusal.
    EXPECT_TRUE(can_flock(temp.path() / "target", LOCK_EX));
}

TEST(NativeFileStoreOpen, FailsWithTheSystemTextWhenTheFolderIsARegularFile) {
    TempDir temp;
    write_file(temp.path() / "native-media", "not a folder");
    auto opened = media_store::open_native_file_store(temp.path() / "native-media");
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().rfind("native_file: ", 0), 0u) << opened.error();
}

// Another instance's prune holds the exclusive lock: the open waits until it is released.
TEST(NativeFileStoreOpen, WaitsWhileAnotherProcessHoldsTheExclusiveLock) {
    TempDir temp;
    fs::path folder = temp.path() / "native-media";
    fs::create_directories(folder);
    fs::path lock = folder / ".cache-sessions.lock";
    // The child opens this file without O_CREAT, so it must exist before the fork.
    write_file(lock, "");

    // The child reports on `ready` that it has tried the lock, and the parent ends the child's
    // wait by closing `release`. No sleep is needed to order these steps.
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    // Forking comes before the opener thread is started. The child then makes only plain system
    // calls and leaves through `_exit`, which skips the parent's exit handlers and buffered
    // output.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        // The child has closed its own copy of the write end of `release` by now. If it kept that
        // copy, its read would never reach end of file.
        int fd = ::open(lock.c_str(), O_RDWR);
        char byte = ::flock(fd, LOCK_EX) == 0 ? 'x' : 'e';
        if (::write(ready[1], &byte, 1) != 1 || ::read(release[0], &byte, 1) < 0)
            ::_exit(2);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char state = 0;
    // Blocks until the child has answered, so the opener cannot get to the lock first. With the
    // parent's write end closed, a child that dies early gives 0 bytes here and not a hang.
    ASSERT_EQ(::read(ready[0], &state, 1), 1);
    ASSERT_EQ(state, 'x');

    std::atomic<bool> finished{false};
    // Filled by the opener thread and read after the join, so this optional needs no lock; only
    // `finished` is read while the thread runs.
    std::optional<common::Result<media_store::NativeFileStore>> opened;
    std::thread opener([&] {
        opened.emplace(media_store::open_native_file_store(folder));
        finished = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // An EXPECT, because leaving the test here would destroy a thread that has not been joined and
    // terminate the program. A thread that is slow to start can only make this check pass.
    EXPECT_FALSE(finished.load()) << "the open did not wait for the exclusive lock";

    ::close(release[1]); // the child reads end of file and exits, releasing its lock
    opener.join();
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(opened->has_value()) << opened->error();
    EXPECT_FALSE(can_flock(lock, LOCK_EX));
}

TEST(LimitFileName, KeepsTheFirst180CharactersWithoutControlsOrSlashes) {
    std::string chinese_200;
    std::string chinese_180;
    for (int i = 0; i < 200; ++i) {
        chinese_200 += "文";
        if (i < 180)
            chinese_180 += "文";
    }
    std::string letters_179(179, 'a');
    std::string letters_with_slashes;
    // Ten slashes, after letters 1, 19 and so on up to 163, make 189 characters. Cutting at 180
    // first would keep only 170 letters, so the expected 179 show that slashes are removed before
    // the length is limited.
    for (int i = 0; i < 179; ++i) {
        letters_with_slashes += 'a';
        if (i % 18 == 0 && i / 18 < 10)
            letters_with_slashes += '/';
    }
    std::string emoji_181;
    std::string emoji_180;
    for (int i = 0; i < 181; ++i) {
        emoji_181 += "😀";
        if (i < 180)
            emoji_180 += "😀";
    }
    struct Case {
        std::string name;
        std::string expected;
    };
    // The limit counts code points, not bytes: 180 emoji take 720 bytes and are all kept. Names
    // that are blank after filtering get the fallback, Unicode spaces included, but ` a ` keeps
    // its blanks. U+0085 and U+009F count as control characters, while U+00A0 between letters
    // stays. The literal ending in `\x7f` is split so that `d` is not read as a hex digit.
    const Case cases[] = {
        {"a/b\\c", "abc"},
        {chinese_200, chinese_180},
        {emoji_181, emoji_180},
        {std::string(181, 'x'), std::string(180, 'x')},
        {letters_with_slashes, letters_179},
        {"", "未命名文件"},
        {" \t  ", "未命名文件"},
        {std::string("\x01\x02\x1f\x7f", 4), "未命名文件"},
        {"\u00a0\u3000\u2028 ", "未命名文件"},
        {"/\\//", "未命名文件"},
        {" a ", " a "},
        {"a\u0085b\u009fc\x7f"
         "d\u00a0e",
         "abcd\u00a0e"},
        {std::string("a\0b\nc", 5), "abc"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(media_store::limit_file_name(c.name), c.expected) << c.name;
}

TEST(NativeFileErrors, CarryTheirPrefix) {
    // Both helpers put the same prefix in front, one to the system's text for the error code and
    // the other to the decoder's message, whose position is kept.
    EXPECT_EQ(
        media_store::native_file_io_error(std::make_error_code(std::errc::no_space_on_device)),
        "native_file: No space left on device");
    EXPECT_EQ(media_store::native_file_json_error("x at line 1 column 2"),
              "native_file: x at line 1 column 2");
}

} // namespace
