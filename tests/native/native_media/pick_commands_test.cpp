/*
 * Drives the file and folder pick commands through the whole application, with a scripted dialog
 * in place of the user. A test prepares a source under the temporary folder, queues the dialog's
 * answer, sends the command and then compares the reply with the files in the store. Rejected
 * picks must leave no record or data file behind. In test builds, hooks inside the copy and the
 * packing let a test change the source midway or hold the work still.
 */
#include "native_media/media_fixture.h"

#include "folder_transfer/folder_packing.h"
#include "media_store/file_operations.h"

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <vector>

namespace {

using namespace media_testing;
using testing_support::DialogScript;

class PickTest : public MediaCommandTest {
protected:
    // The hooks are set through free functions and outlive a test, while the lambdas given to them
    // refer to locals of the test body. Clearing them here keeps a later test from calling into
    // variables that are gone.
    ~PickTest() override {
#ifdef TARNWICK_TEST_BUILD
        media_store::set_import_copy_hook(nullptr);
        folder_transfer::set_entry_hook(nullptr);
#endif
    }

    // Creates the parent folder but not the path itself, so the caller decides whether it becomes
    // a file, folder, link or pipe, or stays missing.
    fs::path source(const std::string& name) {
        fs::path path = temp_.path() / "picked" / name;
        fs::create_directories(path.parent_path());
        return path;
    }
};

TEST_F(PickTest, AFilePickCopiesTheFileWithoutCachePurpose) {
    fs::path picked = source("notes.pdf");
    write_file(picked, "%PDF-1.7 not really");
    dialogs_.queue(DialogScript::choose(picked));
    auto record = json::parse(answer("native_file_pick", json::object()));
    EXPECT_EQ(record["name"], "notes.pdf");
    // Neither the .pdf ending nor the %PDF start of the content affects the type.
    EXPECT_EQ(record["mime"], "application/octet-stream");
    EXPECT_EQ(record["byteLength"], 19);
    EXPECT_EQ(record["complete"], true);
    EXPECT_FALSE(record.contains("cachePurpose"));
    EXPECT_FALSE(record.contains("cacheSessionId"));
    EXPECT_FALSE(record.contains("folder"));
    EXPECT_EQ(read_file(file_of(record["handle"], "bin")), "%PDF-1.7 not really");
    auto log = dialogs_.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["kind"], "open_file");
    EXPECT_EQ(log[0]["title"], "选择要中转的文件（小于 2 GB）");

    dialogs_.queue(DialogScript::cancel());
    EXPECT_EQ(answer("native_file_pick", json::object()), "null");
    // records() counts files, not picks: these two are the .json and .bin of the first pick, so
    // the cancelled one added nothing.
    EXPECT_EQ(records().size(), 2u);
}

TEST_F(PickTest, AFilePickNamesAndSizesEdgeFiles) {
    struct Case {
        std::string file;
        std::string name;
    };
    // 196 letters plus ".txt" make 200 characters. The expected name is the first 180, all of them
    // "l", so the extension is lost in the cut.
    std::string long_name = std::string(196, 'l') + ".txt";
    std::vector<Case> cases = {
        {"empty", "empty"},
        {long_name, long_name.substr(0, 180)},
    };
    for (const auto& c : cases) {
        fs::path picked = source(c.file);
        write_file(picked, "");
        dialogs_.queue(DialogScript::choose(picked));
        auto record = json::parse(answer("native_file_pick", json::object()));
        EXPECT_EQ(record["name"], c.name);
        EXPECT_EQ(record["byteLength"], 0);
        EXPECT_EQ(record["complete"], true);
    }
    // A link the user picked is followed to its file.
    write_file(source("target.txt"), "abc");
    fs::create_symlink(source("target.txt"), source("link.txt"));
    dialogs_.queue(DialogScript::choose(source("link.txt")));
    auto linked = json::parse(answer("native_file_pick", json::object()));
    EXPECT_EQ(linked["name"], "link.txt");
    EXPECT_EQ(linked["byteLength"], 3);

    // A name that is not UTF-8 cannot be kept; the file is still copied whole.
    fs::path unnamed = source("\xff\xfe name.txt");
    write_file(unnamed, "bytes");
    // The bytes 0xff and 0xfe occur in no valid UTF-8 text, so the path is scripted as raw bytes.
    dialogs_.queue(DialogScript::choose_bytes(unnamed.string()));
    auto renamed = json::parse(answer("native_file_pick", json::object()));
    EXPECT_EQ(renamed["name"], "未命名文件");
    EXPECT_EQ(read_file(file_of(renamed["handle"], "bin")), "bytes");
}

TEST_F(PickTest, AFilePickOfSomethingUnreadableLeavesNothing) {
    fs::path pipe = source("pipe");
    // A plain blocking open of a pipe with no writer would wait forever, hence the one-second
    // limit on this pick below.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::vector<fs::path> picks = {pipe, source("missing"), source("folder"), "/dev/zero"};
    fs::create_directories(source("folder"));
    for (const auto& picked : picks) {
        dialogs_.queue(DialogScript::choose(picked));
        auto started = std::chrono::steady_clock::now();
        std::string text = rejection("native_file_pick", json::object());
        EXPECT_EQ(text.rfind("native_file: ", 0), 0u) << picked << " " << text;
        if (picked == pipe)
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    }
    // A file that reads more than its size says (procfs) is not taken as complete.
    dialogs_.queue(DialogScript::choose("/proc/self/status"));
    EXPECT_EQ(rejection("native_file_pick", json::object()), "file_size_changed");
    EXPECT_EQ(records(), std::vector<std::string>{});
    // The lock was given back: the next command runs.
    EXPECT_EQ(outcome("native_file_stat", {{"handle", "5b0f3c2e-8d4a-4f6b-9e1c-7a2d3b4c5d6e"}})
                  .find("native_file_lock_failed"),
              std::string::npos);
}

TEST_F(PickTest, AFolderPickPacksTheFolder) {
    fs::path folder = source("R");
    fs::create_directories(folder);
    write_file(folder / "a.txt", "hello");
    dialogs_.queue(DialogScript::choose(folder));
    auto record = json::parse(answer("native_folder_pick", json::object()));
    EXPECT_EQ(record["name"], "R.zip");
    EXPECT_EQ(record["mime"], "application/zip");
    // The size follows from a ZIP with uncompressed entries and no extra fields. "R/" takes 32
    // bytes of local header and 48 in the central directory; "R/a.txt" takes 37 + 5 + 53. With the
    // 22-byte end record that is 80 + 95 + 22 = 197.
    EXPECT_EQ(record["byteLength"], 197);
    EXPECT_EQ(record["cachePurpose"], "download");
    // The picked folder counts as an entry itself, so one file gives two entries.
    EXPECT_EQ(record["folder"], json::parse(R"({"version":1,"name":"R","entryCount":2,)"
                                            R"("fileCount":1,"directoryCount":1})"));
    EXPECT_EQ(fs::file_size(file_of(record["handle"], "bin")), 197u);
    auto log = dialogs_.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["kind"], "pick_folder");
    EXPECT_EQ(log[0]["title"], "选择要中转的文件夹（整体小于 2 GB）");

    dialogs_.queue(DialogScript::cancel());
    EXPECT_EQ(answer("native_folder_pick", json::object()), "null");
}

TEST_F(PickTest, AFolderPickRefusesOtherWindowsFilesAndBadTrees) {
    // Uses start() because call() sends from "main". No dialog answer is queued, and the empty log
    // below shows that the refusal comes before a dialog opens.
    auto aux = start("native_folder_pick", json::object(), "aux");
    ASSERT_TRUE(wait(aux));
    EXPECT_FALSE(aux->ok);
    EXPECT_EQ(aux->payload, "drop_window_not_allowed");
    EXPECT_TRUE(dialogs_.log().empty());

    // A folder replaced by a file before the inspection.
    write_file(source("was-a-folder"), "now a file");
    dialogs_.queue(DialogScript::choose(source("was-a-folder")));
    EXPECT_EQ(rejection("native_folder_pick", json::object()), "folder_required");

    fs::create_directories(source("Linked"));
    // One link is enough to reject the whole tree; it is neither followed nor skipped.
    fs::create_symlink("/etc", source("Linked") / "out");
    dialogs_.queue(DialogScript::choose(source("Linked")));
    EXPECT_EQ(rejection("native_folder_pick", json::object()), "folder_symlink_rejected");

    // The store's own folder is no valid source: the archive would be written into the tree being
    // packed.
    dialogs_.queue(DialogScript::choose(media_dir()));
    EXPECT_EQ(rejection("native_folder_pick", json::object()), "folder_invalid_root");
    EXPECT_EQ(records(), std::vector<std::string>{});
}

#ifdef TARNWICK_TEST_BUILD
TEST_F(PickTest, AFileChangingSizeDuringTheCopyLeavesNothing) {
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> change;
    };
    std::vector<Case> cases = {
        {"grew", [](const fs::path& file) { std::ofstream(file, std::ios::app) << "more"; }},
        {"shrank", [](const fs::path& file) { fs::resize_file(file, 1000); }},
    };
    for (const Case& c : cases) {
        // Larger than one step of the copy, so the change lands between two steps.
        fs::path picked = source(c.what + ".bin");
        write_file(picked, std::string(9 << 20, 'x'));
        bool changed = false;
        // A count above zero means that part of the file has been copied already. The flag limits
        // the change to one step, as the hook can run again for later ones.
        media_store::set_import_copy_hook([&](std::uint64_t copied) {
            if (copied > 0 && !changed) {
                changed = true;
                c.change(picked);
            }
        });
        dialogs_.queue(DialogScript::choose(picked));
        EXPECT_EQ(rejection("native_file_pick", json::object()), "file_size_changed") << c.what;
        // Without this check, a hook that never ran could go unnoticed.
        EXPECT_TRUE(changed) << c.what;
        EXPECT_EQ(records(), std::vector<std::string>{}) << c.what;
    }
}

TEST_F(PickTest, AFolderChangedBeforeItsEntryIsPackedLeavesNothing) {
    fs::path folder = source("Tree");
    fs::create_directories(folder / "sub");
    write_file(folder / "sub" / "a.txt", "hello");
    std::vector<std::string> seen;
    folder_transfer::set_entry_hook([&](const folder_transfer::WalkEntry& entry) {
        seen.push_back(entry.archive_path);
        // The new file alters "sub" after the folder was inspected but before its entry is packed.
        // The pick stops there, so "Tree/sub/a.txt" never appears in the list below.
        if (entry.archive_path == "Tree/sub/")
            write_file(folder / "sub" / "new.txt", "");
    });
    dialogs_.queue(DialogScript::choose(folder));
    EXPECT_EQ(rejection("native_folder_pick", json::object()), "folder_source_changed");
    EXPECT_EQ(seen, (std::vector<std::string>{"Tree/", "Tree/sub/"}));
    EXPECT_EQ(records(), std::vector<std::string>{});
}

TEST_F(PickTest, FileCommandsGoOnWhileAFolderPickPacks) {
    std::string staged = create("staged.txt", 0);
    fs::path folder = source("Held");
    fs::create_directories(folder);
    write_file(folder / "a.txt", "hello");
    Gate gate;
    // Each entry calls hold(), but the gate stays open once opened, so only the first one waits.
    // If an assertion ends the test early, the gate's destructor releases the task.
    folder_transfer::set_entry_hook([&](const folder_transfer::WalkEntry&) { gate.hold(); });
    dialogs_.queue(DialogScript::choose(folder));
    auto running = start("native_folder_pick", json::object());
    // This wait does not run the loop, so the pick has to get through the dialog and into its
    // packing without it.
    ASSERT_TRUE(gate.wait_reached());
    // The pick waits inside its packing; the stat is answered meanwhile.
    EXPECT_EQ(json::parse(on_handle("native_file_stat", staged))["handle"], staged);
    // The stat call above ran the loop, which would have delivered the pick's answer had there
    // been one.
    EXPECT_EQ(running->answers.load(), 0);
    gate.open();
    ASSERT_TRUE(wait(running));
    ASSERT_TRUE(running->ok) << running->payload;
    EXPECT_EQ(json::parse(running->payload)["name"], "Held.zip");
}
#endif

} // namespace
