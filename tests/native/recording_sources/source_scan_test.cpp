// Scanning and importing registered folders through the dispatcher, and the poisoned lock.
#include "recording_sources/source_fixture.h"

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <set>

namespace {

using namespace source_testing;

// Starts each test with an empty folder R already registered, so that tests can write files and
// scan by id_ straight away.
class ScanTest : public SourceCommandTest {
protected:
    // The initialiser may call folder() because the base class is built before this member. The
    // folder therefore exists when SetUp registers it.
    fs::path r_ = folder("R");
    std::string id_;

    void SetUp() override { id_ = add(r_)["sourceId"]; }

    // Indexes the items by name, so that tests do not depend on the order of the walk. Files of
    // the same name in different subfolders would overwrite each other, so tests give them
    // distinct names.
    std::map<std::string, json> by_name(const json& answer) {
        std::map<std::string, json> items;
        for (const auto& item : answer["items"])
            items[item["name"]] = item;
        return items;
    }
    // Counts the copies in the media folder; a refused import must leave this at zero.
    std::size_t bins() { return names_ending(".bin").size(); }
};

TEST_F(ScanTest, TheFixtureFolderGivesExactItemsSkipsAndTruncation) {
    write_old(r_ / "a.m4a", "alpha");
    // The extension is matched without regard to case, and the name is reported as it is spelt on
    // disk.
    write_old(r_ / "B.M4A", "bravo!");
    // Has bytes and an old date, so its extension is what keeps it out of the items.
    write_old(r_ / "c.webm", "c");
    write_old(r_ / ".m4a", "dot");
    write_old(r_ / "noext", "n");
    write_old(r_ / "e.wav", "");
    // Written with the current date, unlike its neighbours, so it has not settled yet and is
    // skipped.
    write_file(r_ / "fresh.mp3", "fresh");
    fs::create_symlink(r_ / "a.m4a", r_ / "l.m4a");
    fs::path deep = r_;
    // Puts levelN.ogg into the folder N levels below R. The walk goes eight levels deep, so levels
    // 9 and 10 are not reported and the answer is marked truncated.
    for (int depth = 1; depth <= 10; ++depth) {
        deep /= "d" + std::to_string(depth);
        write_old(deep / ("level" + std::to_string(depth) + ".ogg"),
                  "depth " + std::to_string(depth));
    }
    // The raw text is kept because parsing would lose the order of the keys as sent.
    std::string text = scan_text(id_);
    auto answer = json::parse(text);
    std::vector<std::string> keys;
    for (auto& [key, value] : answer.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"items", "skipped", "sourceId", "truncated"}));
    EXPECT_TRUE(text.starts_with(R"({"items":[{"byteLength":)")) << text;
    EXPECT_EQ(answer["sourceId"], id_);
    // Six files directly in R are missing from the items, yet the count is 4: being left out and
    // being counted as skipped are not the same thing.
    EXPECT_EQ(answer["skipped"], 4);
    EXPECT_EQ(answer["truncated"], true);
    auto items = by_name(answer);
    std::set<std::string> names;
    for (auto& [name, item] : items)
        names.insert(name);
    std::set<std::string> expected = {"a.m4a", "B.M4A"};
    for (int depth = 1; depth <= 8; ++depth)
        expected.insert("level" + std::to_string(depth) + ".ogg");
    EXPECT_EQ(names, expected);
    // The whole item is compared; its id is taken from the answer because it cannot be predicted.
    // The date is in milliseconds: 1,700,000,000 seconds and a half give 1700000000500.
    EXPECT_EQ(items["a.m4a"],
              json::parse(R"({"byteLength":5,"itemId":)" + items["a.m4a"]["itemId"].dump() +
                          R"(,"mime":"audio/mp4","modifiedAt":1700000000500,)"
                          R"("name":"a.m4a","sha256":")" +
                          sha256_hex("alpha") + R"("})"));
    EXPECT_EQ(items["B.M4A"]["mime"], "audio/mp4");
    EXPECT_EQ(items["level3.ogg"]["sha256"], sha256_hex("depth 3"));

    auto stored = json::parse(read_file(record_of(id_)));
    // Two files in R and one on each of the eight levels.
    ASSERT_EQ(stored["items"].size(), 10u);
    // The record also keeps each item's path and version, which the answer does not show. The
    // version joins size and date, so a.m4a with its five bytes has "5:1700000000500".
    for (const auto& entry : stored["items"]) {
        EXPECT_TRUE(entry["path"].get<std::string>().starts_with(fs::canonical(r_).string() + "/"));
        EXPECT_EQ(entry["version"],
                  std::to_string(entry["item"]["byteLength"].get<int>()) + ":1700000000500");
    }
    // Nothing in the folder changed.
    EXPECT_EQ(read_file(r_ / "fresh.mp3"), "fresh");
}

TEST_F(ScanTest, AnEmptyFolderAndTheSettlingTime) {
    std::string before = read_file(record_of(id_));
    EXPECT_EQ(scan_text(id_),
              R"({"items":[],"skipped":0,"sourceId":")" + id_ + R"(","truncated":false})");
    // Scanning an empty folder leaves the same bytes as registration did.
    EXPECT_EQ(read_file(record_of(id_)), before);

    FaultySystem system;
    media_store::ScopedStoreSystem installed(system);
    write_file(r_ / "new.mp3", "just written");
    set_mtime(r_ / "new.mp3", 2'000'000'000, 0);
    // The clock counts milliseconds and the file is dated 2,000,000,000 seconds, so its age is 10
    // seconds here and 30 seconds below. The first is too fresh, the second has settled.
    system.clock = 2'000'000'000'000 + 10'000;
    EXPECT_EQ(scan(id_)["skipped"], 1);
    system.clock = 2'000'000'000'000 + 30'000;
    auto settled = scan(id_);
    EXPECT_EQ(settled["skipped"], 0);
    EXPECT_EQ(settled["items"].size(), 1u);
}

TEST_F(ScanTest, EntryAndItemBoundsSetTruncated) {
    // Files to create, and what the scan must report about them.
    struct Case {
        std::string what;
        int text_files;
        int audio_files;
        std::size_t items;
        bool truncated;
    };
    // The first case meets the limit on entries visited, without any audio and without counting
    // the text files as skipped. The other two sit on either side of the limit of 2000 items.
    for (const Case& c : std::vector<Case>{{"6000 text files", 6000, 0, 0, true},
                                           {"2001 audio files", 0, 2001, 2000, true},
                                           {"exactly 2000 audio files", 0, 2000, 2000, false}}) {
        SCOPED_TRACE(c.what);
        // The folder is made anew at the same path, and id_ still works because a source is tied
        // to its path. The last case leaves its 2000 files for the check after the loop.
        fs::remove_all(r_);
        fs::create_directories(r_);
        for (int i = 0; i < c.text_files; ++i)
            write_file(r_ / (std::to_string(i) + ".txt"), "t");
        for (int i = 0; i < c.audio_files; ++i)
            write_old(r_ / (std::to_string(i) + ".mp3"), std::to_string(i));
        auto answer = scan(id_);
        EXPECT_EQ(answer["items"].size(), c.items);
        EXPECT_EQ(answer["skipped"], 0);
        EXPECT_EQ(answer["truncated"], c.truncated);
    }
    // The 2000th item ends the walk; a folder still waiting makes it truncated.
    fs::create_directories(r_ / "waiting");
    // This would be item 2001, but it lies in a folder of its own, so the scan has to notice a
    // folder not yet visited as well as a file not yet read.
    write_old(r_ / "waiting" / "w.mp3", "w");
    auto answer = scan(id_);
    EXPECT_EQ(answer["items"].size(), 2000u);
    EXPECT_EQ(answer["truncated"], true);
}

TEST_F(ScanTest, NamesThatAreNotUtf8AndEntriesThatAreNotFilesAreSkipped) {
    // The byte 0xFF cannot occur in UTF-8, so this name could not be put into the JSON answer or
    // the record.
    write_old(r_ / "\xFF.m4a", "bytes");
    write_old(r_ / "ok.m4a", "ok");
    // Opening a pipe for reading normally waits for a writer, and there is none. Its audio
    // extension gets it past the name check, so the scan must see that it is no regular file
    // without getting stuck; hence the time limit.
    ASSERT_EQ(::mkfifo((r_ / "x.mp3").c_str(), 0600), 0);
    auto started = std::chrono::steady_clock::now();
    auto answer = scan(id_);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    // The name that is not UTF-8 and the pipe.
    EXPECT_EQ(answer["skipped"], 2);
    EXPECT_EQ(answer["truncated"], false);
    ASSERT_EQ(answer["items"].size(), 1u);
    EXPECT_EQ(answer["items"][0]["name"], "ok.m4a");

    // Mended: a file dated before 1970 is skipped instead of failing the whole scan.
    write_old(r_ / "old.wav", "old");
    // A time before 1970 has no version text, so this file adds one to the two skipped above.
    set_mtime(r_ / "old.wav", -100);
    EXPECT_EQ(scan(id_)["skipped"], 3);
}

TEST_F(ScanTest, ARescanReusesFingerprintsAndReadsNothingUnchanged) {
    write_old(r_ / "a.m4a", "alpha");
    write_old(r_ / "sub" / "b.flac", "bravo");
    write_old(r_ / "gone.aac", "gone");
    auto first = by_name(scan(id_));
    ASSERT_EQ(first.size(), 3u);

    // Same size and date, other bytes: the rescan still reports the old fingerprint.
    write_old(r_ / "a.m4a", "ALPHA");
    fs::remove(r_ / "gone.aac");
    auto second = by_name(scan(id_));
    EXPECT_EQ(second.size(), 2u);
    EXPECT_EQ(second["a.m4a"], first["a.m4a"]);
    EXPECT_EQ(second["b.flac"], first["b.flac"]);
    EXPECT_EQ(second["a.m4a"]["sha256"], sha256_hex("alpha"));
    // The import reads the bytes and compares their fingerprint with the recorded one, so it
    // notices what the rescan did not.
    EXPECT_EQ(import_text(id_, second["a.m4a"]["itemId"]), "recording_source_changed");
    EXPECT_EQ(bins(), 0u);

    // A new date is a new version: a new item id, fingerprinted again.
    set_mtime(r_ / "a.m4a", kOldSeconds + 60);
    auto third = by_name(scan(id_));
    EXPECT_NE(third["a.m4a"]["itemId"], first["a.m4a"]["itemId"]);
    EXPECT_EQ(third["a.m4a"]["sha256"], sha256_hex("ALPHA"));
    // An untouched file keeps its id over several scans, so an id that a caller already holds goes
    // on working.
    EXPECT_EQ(third["b.flac"]["itemId"], first["b.flac"]["itemId"]);
}

TEST_F(ScanTest, FailuresOfTheWholeScanLeaveTheRecordAsItWas) {
    write_old(r_ / "a.m4a", "alpha");
    ASSERT_EQ(scan(id_)["items"].size(), 1u);
    std::string before = read_file(record_of(id_));
    // The arrange step breaks something and undo repairs it, so every case starts from the same
    // folder and record.
    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::function<void()> undo;
        std::string error;
    };
    fs::path moved = temp_.path() / "recordings" / "moved";
    std::vector<Case> cases = {
        {"the folder replaced by a link",
         [&] {
             fs::rename(r_, moved);
             fs::create_directory_symlink(moved, r_);
         },
         [&] {
             // Removes the link itself, not the folder it points to, so that the real folder can
             // move back.
             fs::remove(r_);
             fs::rename(moved, r_);
         },
         "recording_source_symlink_rejected"},
        {"the folder gone", [&] { fs::rename(r_, moved); }, [&] { fs::rename(moved, r_); },
         "recording_source_unavailable"},
        {"a bad id", [] {}, [] {}, "invalid_recording_source_id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        EXPECT_EQ(scan_text(c.what == "a bad id" ? "NOT-AN-ID" : id_), c.error);
        c.undo();
        EXPECT_EQ(read_file(record_of(id_)), before);
    }
    // A well-formed id without a record is unavailable, while a malformed one is refused as an id.
    EXPECT_EQ(scan_text("7c9e6679-7425-40de-944b-e07fc1f90ae7"), "recording_source_unavailable");

    FaultySystem system;
    media_store::ScopedStoreSystem installed(system);
    system.fault = FaultySystem::Fault::rename;
    // A new file gives the scan something to save. The fault then hits the renaming of the
    // finished temporary, so the old record stays in place.
    write_old(r_ / "b.m4a", "bravo");
    EXPECT_EQ(scan_text(id_), "recording_source_unavailable");
    EXPECT_EQ(read_file(record_of(id_)), before);
}

TEST_F(ScanTest, AScanDropsUnknownKeysOfAHandEditedRecord) {
    std::string text = read_file(record_of(id_));
    // Places "x":1 inside the source object, right after its sourceId.
    text.insert(text.find(R"(,"kind")"), R"(,"x":1)");
    write_file(record_of(id_), text);
    EXPECT_EQ(list().size(), 1u);
    // Loading ignores the unknown key, and saving writes known fields alone, so it disappears. The
    // folder is empty here, so the record is rewritten even without items.
    scan(id_);
    std::string rewritten = read_file(record_of(id_));
    EXPECT_EQ(rewritten.find(R"("x")"), std::string::npos);
    EXPECT_TRUE(
        rewritten.starts_with(R"({"source":{"sourceId":")" + id_ + R"(","kind":"folder",)"));
}

// Adds two scanned files to the registered folder, so that tests can import talk.m4a through item_
// or spoil it first.
class ImportTest : public ScanTest {
protected:
    void SetUp() override {
        // Must come first, because the scan below needs the id that it registers.
        ScanTest::SetUp();
        // 300,003 bytes, with a distinct ending so that a copy cut short would not pass.
        write_old(r_ / "talk.m4a", std::string(300'000, 't') + "end");
        write_old(r_ / "other.mp3", "other");
        items_ = by_name(scan(id_));
        item_ = items_["talk.m4a"]["itemId"];
    }
    // The items as first scanned; changes a test makes to the files later do not show here.
    std::map<std::string, json> items_;
    std::string item_;
};

TEST_F(ImportTest, ACleanItemBecomesACompleteCopyEachTime) {
    std::string record_before = read_file(record_of(id_));
    // Parsed with order kept, because the order of the keys is part of what is checked.
    auto first = nlohmann::ordered_json::parse(import_text(id_, item_));
    std::vector<std::string> keys;
    for (auto& [key, value] : first.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"handle", "name", "mime", "byteLength", "owned",
                                              "complete"}));
    EXPECT_EQ(first["name"], "talk.m4a");
    EXPECT_EQ(first["mime"], "audio/mp4");
    EXPECT_EQ(first["byteLength"], 300'003);
    EXPECT_EQ(first["owned"], true);
    EXPECT_EQ(first["complete"], true);
    // The copy is hashed from disk and compared with the scan's fingerprint, which ties it to the
    // file that was listed.
    EXPECT_EQ(sha256_hex(read_file(file_of(first["handle"], "bin"))), items_["talk.m4a"]["sha256"]);
    auto stat = json::parse(on_handle("native_file_stat", first["handle"]));
    EXPECT_EQ(stat["byteLength"], 300'003);

    // Imports are not merged: the same item gives a second copy under its own handle.
    auto second = json::parse(import_text(id_, item_));
    EXPECT_NE(second["handle"], first["handle"]);
    EXPECT_EQ(read_file(record_of(id_)), record_before);
    EXPECT_EQ(read_file(r_ / "talk.m4a"), std::string(300'000, 't') + "end");
}

TEST_F(ImportTest, AChangedMissingOrLinkedFileIsRefusedWithoutACopy) {
    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::string error;
    };
    std::vector<Case> cases = {
        {"bytes altered, size and date restored",
         [&] { write_old(r_ / "talk.m4a", std::string(300'000, 'x') + "end"); },
         "recording_source_changed"},
        {"touched", [&] { set_mtime(r_ / "talk.m4a", kOldSeconds + 1); },
         "recording_source_changed"},
        {"deleted", [&] { fs::remove(r_ / "talk.m4a"); }, "recording_source_unavailable"},
        {"replaced by a link",
         [&] {
             fs::remove(r_ / "talk.m4a");
             // The link leads to the right bytes, size and date, so the refusal is due to the link
             // alone.
             write_old(temp_.path() / "elsewhere.m4a", std::string(300'000, 't') + "end");
             fs::create_symlink(temp_.path() / "elsewhere.m4a", r_ / "talk.m4a");
         },
         "recording_source_symlink_rejected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removed before writing, since writing through a link left by an earlier case would
        // change its target. Removing a file that is already gone is no error.
        fs::remove(r_ / "talk.m4a");
        write_old(r_ / "talk.m4a", std::string(300'000, 't') + "end");
        // Shows that the restored file can be imported again, so the refusal below comes from the
        // arranged change.
        ASSERT_EQ(json::parse(import_text(id_, item_))["complete"], true);
        // Discards the copy just made; the first 36 characters of its file name are the handle.
        // The counts below then start from zero.
        for (const auto& bin : names_ending(".bin"))
            ASSERT_EQ(on_handle("native_file_discard", bin.substr(0, 36)), R"({"discarded":true})");
        c.arrange();
        EXPECT_EQ(import_text(id_, item_), c.error);
        EXPECT_EQ(bins(), 0u);
        EXPECT_EQ(names_ending(".json").size(), 1u); // the source's record only
    }
}

TEST_F(ImportTest, IdsAndHandEditedRecordsAreCheckedBeforeAnyCopy) {
    std::string upper = item_;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(import_text(id_, upper), "invalid_recording_source_item");
    // A malformed source id gives the item error as well, unlike in a scan.
    EXPECT_EQ(import_text("bad", item_), "invalid_recording_source_item");
    EXPECT_EQ(import_text(id_, "7c9e6679-7425-40de-944b-e07fc1f90ae7"),
              "recording_source_item_not_found");
    auto other = add(folder("Other"));
    // The item exists, but it is looked up in the record of the source named in the call.
    EXPECT_EQ(import_text(other["sourceId"], item_), "recording_source_item_not_found");

    std::string canonical = fs::canonical(r_).string();
    // These files really exist, so the refusals below come from checking the path and not from a
    // missing file.
    write_old(r_ / "secret.txt", "not audio");
    write_old(temp_.path() / "recordings" / "x.m4a", "outside");
    std::string original = read_file(record_of(id_));
    std::string talk_path = canonical + "/talk.m4a";
    struct Case {
        std::string what;
        std::string find;
        std::string replace;
        std::string error;
    };
    // Each case edits one text of the original record, as a person with an editor might.
    for (const Case& c : std::vector<Case>{
             {"a path with ..", talk_path, canonical + "/../x.m4a",
              "invalid_recording_source_item"},
             {"a path outside", talk_path, temp_.path().string() + "/recordings/x.m4a",
              "invalid_recording_source_item"},
             {"a relative path", talk_path, "talk.m4a", "invalid_recording_source_item"},
             {"a path with .", talk_path, canonical + "/./talk.m4a",
              "invalid_recording_source_item"},
             {"an extension outside the table", talk_path, canonical + "/secret.txt",
              "invalid_recording_source_item"},
             {"a media type outside the table", R"("mime":"audio/mp4")", R"("mime":"text/html")",
              "invalid_recording_source_item"},
             {"a path with NUL", talk_path, canonical + R"(/talk.m4a\u0000.txt)",
              "recording_source_unavailable"},
         }) {
        SCOPED_TRACE(c.what);
        std::string edited = original;
        std::size_t at = edited.find(c.find);
        // Makes sure the edit takes effect; otherwise the unchanged record would be tested.
        ASSERT_NE(at, std::string::npos);
        edited.replace(at, c.find.size(), c.replace);
        write_file(record_of(id_), edited);
        EXPECT_EQ(import_text(id_, item_), c.error);
        EXPECT_EQ(bins(), 0u);
    }
}

TEST_F(ImportTest, ACopyThatCannotBeFinishedLeavesNothing) {
    FaultySystem system;
    media_store::ScopedStoreSystem installed(system);
    // The copy's record cannot be replaced: the file cache's own error, and no copy left.
    system.fault = FaultySystem::Fault::rename;
    std::string failed = import_text(id_, item_);
    EXPECT_EQ(failed.rfind("native_file: ", 0), 0u) << failed;
    EXPECT_EQ(bins(), 0u);
    // The fault fires once, so the same import now succeeds: the failure spoiled neither the item
    // nor the lock.
    EXPECT_EQ(json::parse(import_text(id_, item_))["complete"], true);
}

TEST_F(ImportTest, AfterAFailureUnderTheLockEveryCommandAnswersLockFailed) {
    FaultySystem system;
    media_store::ScopedStoreSystem installed(system);
    // Unlike the other faults, this one throws while the lock is held, which poisons it.
    system.fault = FaultySystem::Fault::write_throws;
    EXPECT_EQ(scan_text(id_), "injected failure under the lock");
    // A folder is queued so that adding has a choice to work with and fails at the lock, not at
    // the dialog.
    dialogs_.queue(DialogScript::choose(folder("late")));
    EXPECT_EQ(outcome("native_recording_sources_add", {{"kind", "folder"}}),
              "native_file_lock_failed");
    // Listing and removing are refused too, so nothing goes on working with a state that a failed
    // change may have left half done.
    EXPECT_EQ(outcome("native_recording_sources_list", json::object()), "native_file_lock_failed");
    EXPECT_EQ(remove(id_), "native_file_lock_failed");
    EXPECT_EQ(scan_text(id_), "native_file_lock_failed");
    EXPECT_EQ(import_text(id_, item_), "native_file_lock_failed");
}

} // namespace
