// The record store on its own: limits, link refusal, every failing save step, the version text,
// and records surviving a kill -9 in the middle of scans.
#include "recording_sources/recording_sources.h"
#include "recording_sources/source_fixture.h"
#include "recording_sources/source_paths.h"
#include "recording_sources/source_store.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <regex>
#include <thread>

namespace {

using namespace source_testing;
namespace rs = recording_sources;

// The id that stored_with uses by default and that record() builds its file name from.
const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Builds a record in memory; its paths need not exist, since the store does not open the
// recordings. Every item has an id and path of its own, and its version "1:2" agrees with its size
// 1 and date 2.
rs::Stored stored_with(std::size_t items, const std::string& id = kId) {
    rs::Stored stored;
    stored.source = {id, "folder", "R", 7};
    stored.directory = "/r";
    for (std::size_t i = 0; i < items; ++i)
        stored.items.push_back(
            {{common::new_uuid_v4(), "a.m4a", "audio/mp4", 1, 2, std::string(64, '0')},
             "/r/" + std::to_string(i) + ".m4a",
             "1:2"});
    return stored;
}

// Calls the store functions directly on a temporary folder, without the dispatcher or a dialog.
class SourceStoreTest : public ::testing::Test {
protected:
    testing_support::TempDir temp_;
    fs::path root() const { return temp_.path(); }
    fs::path record() const { return root() / (kId + ".source.json"); }
    // Lists leftover temporaries by name, so that a failed check prints them.
    std::vector<std::string> temporaries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root()))
            if (entry.path().extension() == ".tmp")
                names.push_back(entry.path().filename());
        return names;
    }
};

TEST_F(SourceStoreTest, LoadsUpTo2000ItemsAndOnlyTheRecordOfItsOwnName) {
    ASSERT_TRUE(rs::save_recording_source(root(), stored_with(2000)));
    auto loaded = rs::load_recording_source(root(), kId);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->items.size(), 2000u);
    // Saving does not check the number of items but loading does, so a record with 2001 can be
    // written and is then refused.
    ASSERT_TRUE(rs::save_recording_source(root(), stored_with(2001)));
    EXPECT_EQ(rs::load_recording_source(root(), kId).error(), "invalid_recording_source");

    std::string other = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    ASSERT_TRUE(rs::save_recording_source(root(), stored_with(1)));
    // The copy is valid JSON, but the id inside is kId while the file name says otherwise.
    fs::copy_file(record(), root() / (other + ".source.json"));
    EXPECT_EQ(rs::load_recording_source(root(), other).error(), "invalid_recording_source");

    struct Case {
        std::string id;
        std::string error;
    };
    fs::create_symlink(record(), root() / ("11111111-1111-4111-8111-111111111111.source.json"));
    write_file(root() / "22222222-2222-4222-8222-222222222222.source.json", "");
    write_file(root() / "33333333-3333-4333-8333-333333333333.source.json",
               read_file(record()).substr(0, 40));
    // The errors fall into three groups: a link is invalid; an empty, cut-off or absent record is
    // unavailable; and an id not in canonical form is refused as an id, which also keeps "../" out
    // of the path.
    for (const Case& c : std::vector<Case>{
             {"11111111-1111-4111-8111-111111111111", "invalid_recording_source"},
             {"22222222-2222-4222-8222-222222222222", "recording_source_unavailable"},
             {"33333333-3333-4333-8333-333333333333", "recording_source_unavailable"},
             {"44444444-4444-4444-8444-444444444444", "recording_source_unavailable"},
             {"0F8FAD5B-D9CB-469F-A165-70867728950E", "invalid_recording_source_id"},
             {"../" + kId, "invalid_recording_source_id"},
         })
        EXPECT_EQ(rs::load_recording_source(root(), c.id).error(), c.error) << c.id;
    // A save never goes through a link named like the record.
    auto linked = stored_with(0, "11111111-1111-4111-8111-111111111111");
    EXPECT_EQ(rs::save_recording_source(root(), linked).error(), "invalid_recording_source");
    // The link pointed at kId's record, which must still equal the copy taken earlier: the refused
    // save did not write through it.
    EXPECT_EQ(read_file(record()), read_file(root() / (other + ".source.json")));
}

TEST_F(SourceStoreTest, EachFailingSaveStepKeepsTheOldRecordAndLeavesNoTemporary) {
    ASSERT_TRUE(rs::save_recording_source(root(), stored_with(1)));
    std::string before = read_file(record());
    FaultySystem system;
    media_store::ScopedStoreSystem installed(system);
    // The faults follow the order of a save: create the temporary, write it, flush it, rename it
    // over the record. Until the rename the old record is untouched.
    for (auto fault : {FaultySystem::Fault::create, FaultySystem::Fault::write,
                       FaultySystem::Fault::fsync, FaultySystem::Fault::rename}) {
        system.fault = fault;
        // Three items instead of one, so a record replaced by mistake would differ from the old
        // text.
        EXPECT_EQ(rs::save_recording_source(root(), stored_with(3)).error(),
                  "recording_source_unavailable");
        // A fault resets itself when it fires, so one that is still set means the save never got
        // to that step.
        EXPECT_EQ(system.fault, FaultySystem::Fault::none) << "the fault was not reached";
        EXPECT_EQ(read_file(record()), before);
        EXPECT_EQ(temporaries(), std::vector<std::string>{});
    }
    // A record holding a text that is not UTF-8 cannot be written either.
    auto bad = stored_with(1);
    // The text fails while being turned into JSON, with no system fault involved.
    bad.items[0].path = "/r/\xFF.m4a";
    EXPECT_EQ(rs::save_recording_source(root(), bad).error(), "recording_source_unavailable");
    EXPECT_EQ(read_file(record()), before);
    EXPECT_EQ(temporaries(), std::vector<std::string>{});

    // Once renamed the new record stands; a folder that cannot be flushed does not undo that.
    system.fault = FaultySystem::Fault::folder_fsync;
    EXPECT_TRUE(rs::save_recording_source(root(), stored_with(3)));
    EXPECT_EQ(system.fault, FaultySystem::Fault::none);
    EXPECT_EQ(rs::load_recording_source(root(), kId)->items.size(), 3u);

    // Forgets the temporaries of the saves above, so that exactly two names remain to compare.
    system.created.clear();
    ASSERT_TRUE(rs::save_recording_source(root(), stored_with(0)));
    ASSERT_TRUE(rs::save_recording_source(root(), stored_with(0)));
    ASSERT_EQ(system.created.size(), 2u);
    // Each save uses a fresh name, so two saves of one record cannot write into the same
    // temporary.
    EXPECT_NE(system.created[0], system.created[1]);
    for (const auto& created : system.created)
        EXPECT_TRUE(
            std::regex_match(fs::path(created).filename().string(),
                             std::regex(kId + R"(\.source\.[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-)"
                                              R"([89ab][0-9a-f]{3}-[0-9a-f]{12}\.tmp)")))
            << created;
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

TEST_F(SourceStoreTest, AFolderWhosePathIsNotUtf8IsRefused) {
    // Mended: its path could never be saved in a record. (The scripted dialog speaks JSON, so
    // this is checked below the command.)
    fs::path store = root() / "store";
    // The store and the recordings are separate folders, so the store can be checked for being
    // empty afterwards.
    fs::path bad = root() / "bad\xFFname";
    fs::create_directories(store);
    fs::create_directories(bad);
    EXPECT_EQ(rs::add_recording_source(store, bad.string(), "folder").error(),
              "recording_source_unavailable");
    EXPECT_TRUE(fs::is_empty(store));
}

TEST_F(SourceStoreTest, TheVersionTextIsSizeAndWholeMilliseconds) {
    struct Case {
        off_t size;
        time_t seconds;
        long nanoseconds;
        std::string version;
    };
    // Fractions of a millisecond are dropped, not rounded: 1,900,000 ns is 1.9 ms and adds 1, and
    // 5 s with 999,999,999 ns gives 5000 + 999 = 5999.
    for (const Case& c : std::vector<Case>{{10, 0, 0, "10:0"},
                                           {3, 1'700'000'000, 1'900'000, "3:1700000000001"},
                                           {0, 5, 999'999'999, "0:5999"}}) {
        struct stat info {};
        info.st_size = c.size;
        info.st_mtim = {c.seconds, c.nanoseconds};
        EXPECT_EQ(rs::recording_item_version(info).value(), c.version);
    }
    struct stat before_epoch {};
    // One second before 1970 plus 999 ms is -1 ms, the closest whole millisecond below zero, and
    // it is refused.
    before_epoch.st_mtim = {-1, 999'000'000};
    EXPECT_EQ(rs::recording_item_version(before_epoch).error(), "recording_source_unavailable");
}

TEST_F(SourceStoreTest, RemovalReportsARecordThatCannotBeExamined) {
    // Mended: only "no such file" counts as already removed. Run as another user, the store
    // folder (0700, ours) cannot be searched, so the record cannot be examined.
    ASSERT_TRUE(rs::save_recording_source(root(), stored_with(0)));
    fs::permissions(root(), fs::perms::owner_all);
    // A child process gives up its rights, because the parent could not take them back afterwards.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // An ordinary user takes the search permission from the folder instead; 0600 allows
        // listing names but not reaching the files. Root is not held back by that, so it changes
        // user below.
        if (::getuid() != 0 && ::chmod(root().c_str(), 0600) != 0)
            ::_exit(3);
        // The group has to change first: once the user id is given up, the process may no longer
        // set its group.
        if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(2);
        // The exit codes tell the outcomes apart: 0 is the expected error, 2 and 3 a failed setup,
        // 4 a removal reported as done, 5 another error. _exit skips the destructors and exit
        // handlers copied from the parent.
        auto removed = rs::remove_recording_source(root(), kId);
        if (removed)
            ::_exit(4);
        ::_exit(removed.error() == "recording_source_unavailable" ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child may have changed the mode of the shared folder, so it is restored before the
    // record is looked up.
    fs::permissions(root(), fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::exists(record()));
}

// A child scans a folder that the parent keeps changing, and is killed at random moments:
// the record it leaves always loads, holding the items of one whole scan.
TEST_F(SourceStoreTest, KillingAScanAtAnyMomentNeverLeavesAnUnreadableRecord) {
    fs::path store = root() / "store";
    fs::path recordings = root() / "recordings";
    fs::create_directories(store);
    fs::create_directories(recordings);
    auto source = rs::add_recording_source(store, recordings.string(), "folder");
    ASSERT_TRUE(source) << source.error();
    std::string id = source->source_id;
    // A fixed seed repeats the same delays and file choices on every run, though the moment a kill
    // lands still depends on scheduling.
    std::mt19937 random(12345);
    for (int file = 0; file < 40; ++file)
        write_old(recordings / (std::to_string(file) + ".m4a"), std::string(20'000 + file, 'a'));

    constexpr int kRounds = 60;
    int scanned_rounds = 0;
    for (int round = 0; round < kRounds; ++round) {
        // The child sends one byte over this pipe after each scan.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            // The child never leaves this loop, so it cannot return into the test framework; the
            // kill ends it.
            for (;;) {
                (void)rs::scan_recording_source(store, id);
                (void)!::write(ready[1], "s", 1);
            }
        }
        ::close(ready[1]);
        // Wait for a first complete scan in every few rounds, so kills land early and late.
        if (round % 3 == 0) {
            char byte;
            // The parent has closed its own writing end, so if the child died early this would
            // return 0 and fail instead of waiting forever.
            ASSERT_EQ(::read(ready[0], &byte, 1), 1);
            ++scanned_rounds;
        }
        // Between 0 and 19,999 microseconds.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20'000));
        ::kill(child, SIGKILL);
        int status = 0;
        // Waits until the child is really gone, so that nothing writes to the store while the
        // record is loaded.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(ready[0]);

        auto loaded = rs::load_recording_source(store, id);
        ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error();
        for (const auto& item : loaded->items)
            EXPECT_EQ(item.item.sha256.size(), 64u);
        // Change the folder: rewrite one file's bytes and date, drop another, add one.
        int changed = static_cast<int>(random() % 40);
        write_old(recordings / (std::to_string(changed) + ".m4a"),
                  std::string(30'000 + round, 'b'));
        // Seven further on, wrapping at 40, is never the same file: 35 leads to 42 % 40 = 2. It is
        // written again at once, so the folder stays at 40 files.
        fs::remove(recordings / (std::to_string((changed + 7) % 40) + ".m4a"));
        write_old(recordings / (std::to_string((changed + 7) % 40) + ".m4a"), "c");
    }
    // Rounds 0, 3, up to 57 wait for a scan, which makes 20; adding 2 before dividing by 3 rounds
    // up.
    EXPECT_EQ(scanned_rounds, (kRounds + 2) / 3);
    // A scan that nobody interrupts must still work after all the kills and find every file.
    auto final_scan = rs::scan_recording_source(store, id);
    ASSERT_TRUE(final_scan) << final_scan.error();
    EXPECT_EQ(final_scan->items.size(), 40u);
    // Leftover temporaries of killed saves are ignored by the list.
    auto listed = rs::list_recording_sources(store);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 1u);
}

} // namespace
