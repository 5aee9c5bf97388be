/*
 * Runs the cache prune command against a temporary media folder and compares its reply text with
 * what is left on disk. Most cache files are written straight to disk under a foreign session id,
 * so the store meets them as another session's leftovers. Every test runs with a replaceable
 * system object installed, which can fix the clock or fail one lock call. Where another instance
 * matters, a real child process holds the lock file. One test skips the command and calls the
 * stale rule on a record in memory.
 */
#include "common/uuid.h"
#include "media_store/file_operations.h"
#include "media_store/store_system.h"
#include "native_media/media_fixture.h"

#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that the child
// gets the same environment as the test.
extern char** environ;

namespace {

using namespace media_testing;

// One hour in milliseconds. The tests put ages around 24 hours: 23 * kHour is 82,800,000 and 25 *
// kHour is 90,000,000, on either side of 86,400,000.
constexpr std::uint64_t kHour = 3'600'000;
// Must stay lower case and differ from the running session, or the stale rule would keep each
// leftover and the prune tests would find nothing to delete.
constexpr const char* kOtherSession = "0b9c8d7e-6f5a-4b3c-8d2e-1f0a9b8c7d6e";

// Asks a plain StoreSystem, so a clock set in ClockedSystem has no effect here. A test that fixes
// the clock must pass the same time to leftover() itself.
std::uint64_t now_ms() {
    return media_store::StoreSystem().now_ms();
}

// Another process holding a flock on a file: `flock(1)`, as another instance would.
class LockHolder {
public:
    // Returns once the child has reported the lock, so a test can prune straight after
    // construction. The checks are EXPECT because gtest's ASSERT macros return from the function,
    // which a constructor does not allow.
    LockHolder(const fs::path& file, const char* mode) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ready[1], 1);
        posix_spawn_file_actions_addclose(&actions, ready[0]);
        // A group of its own, so the holder and its command end together.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 means a group numbered after the child's own pid, which is what lets the
        // destructor address the group as -pid_.
        posix_spawnattr_setpgroup(&attributes, 0);
        // Kept in a named string because argv stores a bare pointer into it, which must stay valid
        // until the spawn call returns.
        std::string path = file.string();
        // -o: only flock itself holds the lock, so it is gone once flock has been reaped.
        const char* argv[] = {
            "flock", "-o", mode, path.c_str(), "sh", "-c", "echo held; exec sleep 600", nullptr};
        // posix_spawnp returns the error number itself, with 0 for success, so errno is not
        // consulted.
        EXPECT_EQ(::posix_spawnp(&pid_, "flock", &actions, &attributes, const_cast<char**>(argv),
                                 environ),
                  0);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(ready[1]);
        // The parent has just closed its own write end. If the child exits without printing, the
        // read returns 0 and the check fails, where an open write end would leave it waiting
        // forever.
        char line[8] = {};
        // The holder says so once it has the lock.
        EXPECT_GT(::read(ready[0], line, sizeof(line)), 0);
        ::close(ready[0]);
    }
    // Waits until the process has ended, so the end of the enclosing scope is the point from which
    // the next prune can take the lock.
    ~LockHolder() {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

// Behaves like the real system except for the two things a test can set: the time and one failure
// of a shared lock.
class ClockedSystem : public media_store::StoreSystem {
public:
    // Empty means the real clock.
    std::optional<std::uint64_t> now;
    bool fail_relock = false;

    std::uint64_t now_ms() override { return now ? *now : StoreSystem::now_ms(); }
    int flock(int fd, int operation) override {
        // The comparison is exact, so LOCK_SH combined with LOCK_NB goes through to the real call
        // and leaves the failure armed. The flag clears itself, so later errors in a test come
        // from what the store remembers.
        if (operation == LOCK_SH && fail_relock) {
            fail_relock = false;
            errno = EIO;
            return -1;
        }
        return StoreSystem::flock(fd, operation);
    }
};

class PruneTest : public MediaCommandTest {
protected:
    // A cache file of another session, created `age_ms` before `now`.
    std::string leftover(std::uint64_t age_ms, std::size_t bytes = 0,
                         std::uint64_t now = now_ms()) {
        std::string handle = common::new_uuid_v4();
        // The creation time is an unsigned subtraction, so age_ms must not exceed now. byteLength
        // matches the .bin written below; tests that need a mismatch change the .bin afterwards.
        nlohmann::ordered_json record = {{"handle", handle},
                                         {"name", "chunk"},
                                         {"mime", "application/octet-stream"},
                                         {"byteLength", bytes},
                                         {"owned", true},
                                         {"complete", true},
                                         {"cachePurpose", "chunk"},
                                         {"cacheCreatedAt", now - age_ms},
                                         {"cacheSessionId", kOtherSession}};
        write_file(file_of(handle, "json"), record.dump());
        write_file(file_of(handle, "bin"), std::string(bytes, 'b'));
        return handle;
    }
    std::string prune(json references = json::array()) {
        return outcome("native_file_prune_cache", {{"referencedHandles", references}});
    }
    // True when both files are missing. A false result therefore proves that at least one is left,
    // not that both are.
    bool gone(const std::string& handle) {
        return !fs::exists(file_of(handle, "json")) && !fs::exists(file_of(handle, "bin"));
    }

    // Declared before installed_, so it is built first and destroyed last, and the scoped
    // installation never outlives the object it refers to.
    ClockedSystem system_;
    media_store::ScopedStoreSystem installed_{system_};
};

TEST_F(PruneTest, RemovesOnlyStaleUnreferencedFilesOfAnotherSession) {
    std::string referenced = leftover(25 * kHour, 4);
    std::string stale = leftover(25 * kHour, 10);
    std::string fresh = leftover(23 * kHour, 3);
    // Neither this .bin without a record nor the upper-case .json below adds to the counts: the
    // expected skipped value of 2 is accounted for by the referenced and the fresh file.
    write_file(file_of(common::new_uuid_v4(), "bin"), "no record");
    std::string upper = common::new_uuid_v4();
    for (char& c : upper)
        c = static_cast<char>(std::toupper(c));
    write_file(media_dir() / (upper + ".json"), "{}");

    // The three sizes differ (4, 10 and 3), so prunedBytes of 10 also shows which file was
    // counted.
    EXPECT_EQ(prune({referenced}),
              R"({"prunedHandles":[")" + stale + R"("],"prunedBytes":10,"skipped":2})");
    EXPECT_TRUE(gone(stale));
    EXPECT_FALSE(gone(referenced));
    EXPECT_FALSE(gone(fresh));
    EXPECT_TRUE(fs::exists(media_dir() / (upper + ".json")));
}

TEST_F(PruneTest, AgeCountsFromTheInjectedClockToTheMillisecond) {
    // With this clock the kept file dates from 1,799,913,600,001 and the pruned one from
    // 1,799,913,600,000. An age of exactly 24 hours is already stale; one millisecond less is not.
    std::uint64_t now = 1'800'000'000'000;
    system_.now = now;
    std::string kept = leftover(86'399'999, 1, now);
    std::string pruned = leftover(86'400'000, 1, now);
    EXPECT_EQ(prune(), R"({"prunedHandles":[")" + pruned + R"("],"prunedBytes":1,"skipped":1})");
    EXPECT_FALSE(gone(kept));
}

TEST_F(PruneTest, KeepsWhatSideFilesLiveSetOrItsOwnChecksProtect) {
    std::vector<std::string> kept;
    for (const char* side : {"recording.json", "shared.json", "upload-pin.json"}) {
        kept.push_back(leftover(30 * kHour, 1));
        write_file(file_of(kept.back(), side), "{}");
    }
    kept.push_back(leftover(30 * kHour, 1));
    ASSERT_TRUE(call("native_file_stat", {{"handle", kept.back()}})->ok) << "now in the live set";
    kept.push_back(leftover(30 * kHour, 1));
    // Twenty bytes where the record declares one. The mismatch protects the file, as does the
    // directory put in place of the .bin below.
    write_file(file_of(kept.back(), "bin"), "longer than declared");
    kept.push_back(leftover(30 * kHour, 1));
    fs::remove(file_of(kept.back(), "bin"));
    fs::create_directory(file_of(kept.back(), "bin"));
    // Missing bytes do not protect a record. It is pruned and adds 0 to prunedBytes, although it
    // declares 5.
    std::string missing_bytes = leftover(30 * kHour, 5);
    fs::remove(file_of(missing_bytes, "bin"));
    std::string mine = create("mine", 0, "chunk");

    auto result = json::parse(prune());
    EXPECT_EQ(result["prunedHandles"], json::array({missing_bytes}));
    EXPECT_EQ(result["prunedBytes"], 0);
    // Six kept leftovers (three side files, one live, one too long, one directory) plus this
    // session's own file make 7.
    EXPECT_EQ(result["skipped"], kept.size() + 1);
    for (const auto& handle : kept)
        EXPECT_TRUE(fs::exists(file_of(handle, "json"))) << handle;
}

TEST_F(PruneTest, TheStaleRuleNeedsAPurposeAKnownTimeAndAForeignCanonicalSession) {
    media_store::MediaFile record;
    record.cache_purpose = media_store::CachePurpose::download;
    record.cache_created_at = 1000;
    record.cache_session_id = kOtherSession;
    const std::string current = "11111111-2222-4333-8444-555555555555";
    // The earliest time at which the base record is stale. Each case then changes one field, so a
    // false answer can be put down to that field.
    std::uint64_t later = 1000 + media_store::kStaleAfterMs;
    EXPECT_TRUE(media_store::is_stale_cache_entry(later, current, record));
    struct Case {
        const char* what;
        void (*change)(media_store::MediaFile&);
    };
    // Time 0 would be old enough by age alone, so it has to be treated as unknown. For the future
    // time, a plain unsigned subtraction would wrap round to a huge age.
    const Case cases[] = {
        {"no purpose", [](media_store::MediaFile& r) { r.cache_purpose.reset(); }},
        {"no time", [](media_store::MediaFile& r) { r.cache_created_at.reset(); }},
        {"time 0", [](media_store::MediaFile& r) { r.cache_created_at = 0; }},
        {"future", [](media_store::MediaFile& r) { r.cache_created_at = 1'000'000'000'000'000; }},
        {"no session", [](media_store::MediaFile& r) { r.cache_session_id.reset(); }},
        {"malformed session",
         [](media_store::MediaFile& r) {
             // The same id as kOtherSession in capitals, which does not count as a session id.
             r.cache_session_id = "0B9C8D7E-6F5A-4B3C-8D2E-1F0A9B8C7D6E";
         }},
        {"current session",
         [](media_store::MediaFile& r) {
             r.cache_session_id = "11111111-2222-4333-8444-555555555555";
         }},
    };
    for (const Case& c : cases) {
        media_store::MediaFile changed = record;
        c.change(changed);
        EXPECT_FALSE(media_store::is_stale_cache_entry(later, current, changed)) << c.what;
    }
}

TEST_F(PruneTest, ReferencesAreBoundedAndCanonical) {
    // The limit applies to the entries as sent, not to distinct handles: 100,000 copies of one
    // handle pass and one more is refused.
    json many = json::array();
    std::string handle = common::new_uuid_v4();
    for (int i = 0; i < 100000; ++i)
        many.push_back(handle);
    EXPECT_EQ(json::parse(prune(many))["skipped"], 0);
    many.push_back(handle);
    EXPECT_EQ(prune(many), "invalid_cache_references");
    std::string upper = handle;
    upper[0] = static_cast<char>(std::toupper(upper[0]));
    // The first character may be a digit, which toupper leaves alone, so a capital is forced here.
    upper[1] = 'A';
    EXPECT_EQ(prune({upper}), "invalid_cache_references");
}

TEST_F(PruneTest, AnotherRunningInstanceOrPruneMeansNothingIsDeleted) {
    std::string stale = leftover(30 * kHour, 2);
    const std::string skipped = R"({"prunedHandles":[],"prunedBytes":0,"skipped":1})";
    {
        LockHolder instance(media_dir() / ".cache-sessions.lock", "-s");
        EXPECT_EQ(prune(), skipped);
        EXPECT_FALSE(gone(stale));
        // The other instance's shared lock stops deletion but not ordinary work: a new cache file
        // can still be created.
        EXPECT_EQ(json::parse(answer("native_file_create", {{"name", "x"},
                                                            {"mime", "x"},
                                                            {"byteLength", 1},
                                                            {"purpose", "chunk"}}))["cachePurpose"],
                  "chunk");
    }
    {
        LockHolder pruning(media_dir() / ".cache-prune.lock", "-x");
        // The same text is expected as before the create above, so a prune that stands back
        // reports 1 even though a cache file was added since.
        EXPECT_EQ(prune(), skipped);
        EXPECT_FALSE(gone(stale));
    }
    EXPECT_EQ(json::parse(prune())["prunedHandles"], json::array({stale}));
}

TEST_F(PruneTest, ALinkedPruneLockIsRefusedAndAnOrdinaryOneIsReused) {
    write_file(media_dir() / ".cache-prune.lock", "");
    EXPECT_EQ(json::parse(prune())["skipped"], 0);
    fs::remove(media_dir() / ".cache-prune.lock");
    // The link points at a path that does not exist. Opening it for creation while following links
    // would make that file, so the last check shows that the refusal came before any such effect.
    fs::create_symlink(temp_.path() / "elsewhere", media_dir() / ".cache-prune.lock");
    EXPECT_EQ(prune(), "invalid_cache_session_lock");
    EXPECT_FALSE(fs::exists(temp_.path() / "elsewhere"));
}

TEST_F(PruneTest, AFailedRelockLeavesCacheFilesUnavailableUntilRestart) {
    std::string chunk = create("chunk", 0, "chunk");
    std::string picked = create("picked", 0, std::nullopt);
    // Makes the prune fail when it asks for the shared lock again. From then on files with a cache
    // purpose are refused, while the picked file, which has none, keeps working.
    system_.fail_relock = true;
    EXPECT_EQ(prune().rfind("native_file: ", 0), 0u);
    const std::string unavailable = "cache_session_unavailable_restart_required";
    // The bad reference would normally give invalid_cache_references, so the unavailable state is
    // checked ahead of the arguments.
    EXPECT_EQ(prune({"not a handle"}), unavailable);
    EXPECT_EQ(on_handle("native_file_stat", chunk), unavailable);
    EXPECT_EQ(on_handle("native_file_discard", chunk), unavailable);
    EXPECT_EQ(rejection("native_file_create",
                        {{"name", "x"}, {"mime", "x"}, {"byteLength", 1}, {"purpose", "download"}}),
              unavailable);
    EXPECT_TRUE(call("native_file_stat", {{"handle", picked}})->ok);
    EXPECT_TRUE(call("native_file_create", {{"name", "x"}, {"mime", "x"}, {"byteLength", 1}})->ok);
    EXPECT_EQ(on_handle("native_file_discard", picked), R"({"discarded":true})");
}

} // namespace
