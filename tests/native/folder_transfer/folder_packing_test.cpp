/*
 * Packs real folders and files into a temporary media store and checks the stored bytes, the
 * returned record and what is left behind after a refusal. A source is first inspected, which
 * records its entries and metadata, and then packed from that record, so a change between the two
 * steps must be refused. Archives are compared with golden files and also read back by unzip and
 * Python, so the format isn't judged only by the code that wrote it. Later tests use process-wide
 * hooks to change the tree in the middle of a pack. The last two check the size-limited writer and
 * the manifest rules alone.
 */
#include "folder_transfer/folder_packing.h"
#include "folder_transfer/zip_writer.h"
#include "media_store/file_operations.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using folder_transfer::InspectedSource;
using media_store::MediaFile;
using testing_support::TempDir;

// Set by the build; the golden archives and zip_check.py are read from here.
const fs::path kHere = TARNWICK_FOLDER_TEST_DIR;

// A failed ASSERT returns from this helper only, so the calling test carries on with the failure
// recorded.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

// A file that can't be opened reads as an empty string, so a missing file shows up as a content
// mismatch.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The command's output and its exit status.
std::pair<std::string, int> run(const std::string& command) {
    // Error output is merged in so that a failing tool explains itself in the test message. In a
    // pipeline the redirection covers only the last command.
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return {"", -1};
    char buffer[4096];
    while (std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, count);
    // pclose gives a wait status, not a plain exit code: an exit code of 1 arrives as 256.
    // Comparing with 0 for success is still correct.
    return {output, ::pclose(pipe)};
}

// Gives each test its own store and a separate place for sources, both under one temporary
// directory.
class FolderPacking : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so the tests can use store without
    // checking it.
    void SetUp() override {
        auto opened = media_store::open_native_file_store(temp.path() / "media");
        ASSERT_TRUE(opened) << opened.error();
        store = std::make_unique<media_store::NativeFileStore>(std::move(opened).value());
    }

    // Existing folders are accepted, so a test can call this again with the same name to get the
    // path of a folder it has already filled.
    fs::path folder(const std::string& name) {
        fs::path path = temp.path() / "sources" / name;
        fs::create_directories(path);
        return path;
    }

    // ASSERT can't be used in a function that returns a value, so a failed inspection is recorded
    // and an empty source is returned in its place.
    InspectedSource inspect(const fs::path& path) {
        auto inspected =
            folder_transfer::inspect_transfer_source(path.string(), store->root().string());
        EXPECT_TRUE(inspected) << inspected.error();
        return inspected ? inspected.value() : InspectedSource{};
    }

    // Success becomes the word "packed", so a pack that should have been refused appears as a
    // readable mismatch.
    std::string pack_error(const InspectedSource& inspected) {
        auto packed = folder_transfer::archive_folder_into_store(*store, inspected);
        return packed ? "packed" : packed.error();
    }

    // Names starting with a dot are left out. Directory order is unspecified, so the result suits
    // a check for emptiness but not a comparison of several names.
    std::vector<std::string> store_files() {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(store->root()))
            if (item.path().filename().string()[0] != '.')
                names.push_back(item.path().filename().string());
        return names;
    }

    // The content sits beside a .json file with the same handle.
    fs::path content_of(const MediaFile& record) {
        return store->root() / (record.handle + ".bin");
    }

    // Members are destroyed in reverse order, so the store goes before the temporary directory
    // that holds it.
    TempDir temp;
    std::unique_ptr<media_store::NativeFileStore> store;
};

TEST_F(FolderPacking, SmallFoldersGiveTheGoldenArchives) {
    folder("E");
    write_file(folder("R") / "a.txt", "hello");
    // The lengths follow from an uncompressed zip: 22 bytes for the end record, then 76 bytes plus
    // twice the path length per entry, plus the file's content. For E the only path is "E/", so 22
    // + 76 + 4 = 102.
    for (const auto& [name, length, files] :
         {std::tuple{std::string("E"), 102u, 0u}, std::tuple{std::string("R"), 197u, 1u}}) {
        auto packed = folder_transfer::archive_folder_into_store(*store, inspect(folder(name)));
        ASSERT_TRUE(packed) << packed.error();
        EXPECT_EQ(packed->name, name + ".zip");
        EXPECT_EQ(packed->mime, "application/zip");
        EXPECT_EQ(packed->byte_length, length);
        EXPECT_TRUE(packed->complete);
        EXPECT_EQ(packed->cache_purpose, media_store::CachePurpose::download);
        ASSERT_TRUE(packed->folder);
        EXPECT_EQ(packed->folder->name, name);
        // The root folder counts as an entry, hence one more than the number of files.
        EXPECT_EQ(packed->folder->entry_count, files + 1);
        EXPECT_EQ(packed->folder->file_count, files);
        EXPECT_EQ(packed->folder->directory_count, 1u);
        // An exact match is possible only because nothing that varies between runs, such as a
        // file's time, goes into the archive.
        EXPECT_EQ(read_file(content_of(*packed)), read_file(kHere / "golden" / (name + ".zip")))
            << name;
        // The returned record carries the folder manifest, but the stored JSON must not mention
        // it.
        std::string stored = read_file(store->root() / (packed->handle + ".json"));
        EXPECT_EQ(stored.find("\"folder\""), std::string::npos);
        EXPECT_EQ(run("unzip -tq " + content_of(*packed).string()).second, 0);
    }
}

TEST_F(FolderPacking, UnzipAndPythonReadTheTreeAsPacked) {
    fs::path root = folder("Tree");
    fs::create_directories(root / "sub" / "deeper");
    write_file(root / "sub" / "deeper" / "big.bin", std::string(300000, 'q'));
    write_file(root / "中文.txt", "ni hao");
    write_file(root / "empty", "");
    auto packed = folder_transfer::archive_folder_into_store(*store, inspect(root));
    ASSERT_TRUE(packed) << packed.error();
    fs::path zip = content_of(*packed);
    EXPECT_EQ(fs::file_size(zip), packed->byte_length);
    auto [tested, status] = run("unzip -t " + zip.string());
    EXPECT_EQ(status, 0) << tested;
    auto [listed, python] =
        run("python3 " + (kHere / "zip_check.py").string() + " " + zip.string());
    ASSERT_EQ(python, 0) << listed;
    // Rows are in byte order of the full path, so the Chinese name comes last: its UTF-8 bytes are
    // above all ASCII. The files were created moments ago, yet the dates read 1980, so real
    // modification times aren't stored.
    EXPECT_EQ(listed,
              "Tree/ (1980, 1, 1, 0, 0, 0) 0 3 0x41ed0000 b'' 0 0 0\n"
              "Tree/empty (1980, 1, 1, 0, 0, 0) 0 3 0x81a40000 b'' 0 0 0\n"
              "Tree/sub/ (1980, 1, 1, 0, 0, 0) 0 3 0x41ed0000 b'' 0 0 0\n"
              "Tree/sub/deeper/ (1980, 1, 1, 0, 0, 0) 0 3 0x41ed0000 b'' 0 0 0\n"
              "Tree/sub/deeper/big.bin (1980, 1, 1, 0, 0, 0) 0 3 0x81a40000 b'' 0 0 300000\n"
              "Tree/中文.txt (1980, 1, 1, 0, 0, 0) 0 3 0x81a40000 b'' 0 2048 6\n");
    fs::path out = temp.path() / "out";
    ASSERT_EQ(run("unzip -q " + zip.string() + " -d " + out.string()).second, 0);
    EXPECT_EQ(read_file(out / "Tree" / "sub" / "deeper" / "big.bin"), std::string(300000, 'q'));
}

// 9,999 files plus the root make exactly 10,000 entries, the largest count the manifest check
// accepts.
TEST_F(FolderPacking, AFullTreeOfTenThousandEntriesPacks) {
    fs::path root = folder("Full");
    for (int i = 0; i < 9999; ++i)
        write_file(root / ("f" + std::to_string(i)), std::to_string(i));
    auto packed = folder_transfer::archive_folder_into_store(*store, inspect(root));
    ASSERT_TRUE(packed) << packed.error();
    EXPECT_EQ(packed->folder->entry_count, 10000u);
    // The shell reports the status of tail, not of unzip, so the total in the last line is the
    // real evidence. That total includes the root folder's entry.
    auto [listed, status] = run("unzip -l " + content_of(*packed).string() + " | tail -1");
    EXPECT_EQ(status, 0);
    EXPECT_NE(listed.find("10000 files"), std::string::npos) << listed;
}

// A single file is stored as it is, not zipped: it keeps its own name, gets a generic type and has
// no folder manifest.
TEST_F(FolderPacking, AFileIsCopiedUnchanged) {
    std::string bytes;
    // Steps of 7 modulo 256 run through all 256 byte values before repeating, so a copy that
    // altered certain bytes would be noticed.
    for (int i = 0; i < 400000; ++i)
        bytes.push_back(static_cast<char>(i * 7));
    fs::path path = folder("files") / "photo.raw";
    write_file(path, bytes);
    auto packed = folder_transfer::archive_folder_into_store(*store, inspect(path));
    ASSERT_TRUE(packed) << packed.error();
    EXPECT_EQ(packed->name, "photo.raw");
    EXPECT_EQ(packed->mime, "application/octet-stream");
    EXPECT_FALSE(packed->folder);
    EXPECT_EQ(read_file(content_of(*packed)), bytes);
}

TEST_F(FolderPacking, AChangeBetweenInspectionAndPackingLeavesNothing) {
    struct Case {
        std::string label;
        bool pick_file;
        std::function<void(const fs::path& root)> change;
        std::string code;
    };
    std::vector<Case> cases = {
        {"byte appended", false,
         [](const fs::path& root) { std::ofstream(root / "sub" / "a.txt", std::ios::app) << "!"; },
         "folder_source_changed"},
        {"older time, same size", false,
         [](const fs::path& root) {
             // UTIME_OMIT leaves the access time alone; only the modification time moves, to a
             // moment in 2001.
             timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
             ::utimensat(AT_FDCWD, (root / "sub" / "a.txt").c_str(), times, 0);
         },
         "folder_source_changed"},
        {"item added", false, [](const fs::path& root) { write_file(root / "sub" / "new", ""); },
         "folder_source_changed"},
        {"file grew", true,
         [](const fs::path& root) { std::ofstream(root / "sub" / "a.txt", std::ios::app) << "!"; },
         "folder_source_changed"},
        {"file replaced", true,
         [](const fs::path& root) {
             // The new file has the same name, size and text, so the refusal has to come from
             // other metadata in the inspection record.
             fs::remove(root / "sub" / "a.txt");
             write_file(root / "sub" / "a.txt", "hello");
         },
         "folder_source_changed"},
    };
    // Each case has its own source folder but shares the store, so leftovers from one case would
    // also fail the ones after it.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        fs::path root = folder("c" + std::to_string(i));
        fs::create_directories(root / "sub");
        write_file(root / "sub" / "a.txt", "hello");
        // The order matters: the record is taken first, then the tree changes, then the old record
        // is packed.
        InspectedSource inspected = inspect(cases[i].pick_file ? root / "sub" / "a.txt" : root);
        cases[i].change(root);
        EXPECT_EQ(pack_error(inspected), cases[i].code) << cases[i].label;
        EXPECT_EQ(store_files(), std::vector<std::string>{}) << cases[i].label;
    }
}

#ifdef TARNWICK_TEST_BUILD
// Covers a change too late for the metadata checks: the entry has passed them and the copy then
// finds fewer bytes than recorded.
TEST_F(FolderPacking, AFileCutShortDuringTheCopyIsDiscarded) {
    fs::path root = folder("Cut");
    write_file(root / "a.bin", std::string(500000, 'a'));
    write_file(root / "b.bin", std::string(10, 'b'));
    InspectedSource inspected = inspect(root);
    // The file shrinks from 500,000 bytes to 1,000 once its turn has come. The code is
    // "unavailable" rather than "changed" because the shortfall is met while reading.
    folder_transfer::set_packing_hook([&](const folder_transfer::WalkEntry& entry) {
        if (entry.archive_path == "Cut/a.bin")
            fs::resize_file(root / "a.bin", 1000);
    });
    EXPECT_EQ(pack_error(inspected), "folder_source_unavailable");
    // The hook is global and its lambda refers to local variables, so it must be cleared before
    // the test returns. The check above is an EXPECT, which lets execution reach this line even
    // when it fails.
    folder_transfer::set_packing_hook(nullptr);
    EXPECT_EQ(store_files(), std::vector<std::string>{});
}

// Changes made after the tree's first re-check, just before one entry is looked at again: that
// entry's own check refuses the pack, and nothing below it is copied.
TEST_F(FolderPacking, AnEntryChangedBeforeItsTurnStopsThePack) {
    struct Case {
        std::string label;
        // Path below the root of the entry whose check triggers the change; a folder's path ends
        // in a slash.
        std::string at;
        std::function<void(const fs::path&)> change;
        // Files the packing hook should have seen by the time the pack stops.
        std::vector<std::string> copied;
    };
    std::vector<Case> cases = {
        {"item added to a folder",
         "sub/",
         [](const fs::path& root) { write_file(root / "sub" / "new", ""); },
         {"a.txt"}},
        {"later file removed",
         "sub/",
         [](const fs::path& root) { fs::remove(root / "sub" / "b.txt"); },
         {"a.txt"}},
        {"folder's mode changed",
         "sub/",
         [](const fs::path& root) {
             // Mode 0740 leaves the owner full access, so the folder can still be read and only
             // the difference in mode can cause the refusal.
             fs::permissions(root / "sub", fs::perms::owner_all | fs::perms::group_read);
         },
         {"a.txt"}},
        {"older time, same size",
         "sub/b.txt",
         [](const fs::path& root) {
             timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
             ::utimensat(AT_FDCWD, (root / "sub" / "b.txt").c_str(), times, 0);
         },
         {"a.txt"}},
        {"byte appended",
         "sub/b.txt",
         [](const fs::path& root) { std::ofstream(root / "sub" / "b.txt", std::ios::app) << "!"; },
         {"a.txt"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        std::string name = "t" + std::to_string(i);
        fs::path root = folder(name);
        // In byte order a.txt comes before sub/ and sub/b.txt, so it has already been copied when
        // the change happens. That is why it is the one name expected in all the cases.
        write_file(root / "a.txt", "first");
        fs::create_directories(root / "sub");
        write_file(root / "sub" / "b.txt", "second");
        InspectedSource inspected = inspect(root);
        std::vector<std::string> copied;
        // Logs the files being copied. Folders don't reach this hook: sub/ is absent from the
        // expected lists even where the pack gets past it to sub/b.txt.
        folder_transfer::set_packing_hook([&](const folder_transfer::WalkEntry& entry) {
            // Cuts off the root name and its slash: for "t0/a.txt" three characters go and "a.txt"
            // remains.
            copied.push_back(entry.archive_path.substr(name.size() + 1));
        });
        // This hook runs before the entry is checked, so the change it makes is what that check
        // then finds.
        folder_transfer::set_entry_hook([&](const folder_transfer::WalkEntry& entry) {
            if (entry.archive_path == name + "/" + c.at)
                c.change(root);
        });
        EXPECT_EQ(pack_error(inspected), "folder_source_changed") << c.label;
        folder_transfer::set_packing_hook(nullptr);
        folder_transfer::set_entry_hook(nullptr);
        EXPECT_EQ(copied, c.copied) << c.label;
        EXPECT_EQ(store_files(), std::vector<std::string>{}) << c.label;
    }
}
#endif

TEST(SizeLimitedWriter, RefusesAnyWriteOrSeekPastItsLimit) {
    TempDir temp;
    int fd = ::open((temp.path() / "sink").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // Owns the descriptor. The writer is given only the raw number, so this object has to outlive
    // it.
    common::UniqueFd file(fd);
    folder_transfer::SizeLimitedWriter sink(file.get(), 8);
    const unsigned char bytes[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    auto first = sink.write_size_limited({bytes, 5});
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 5u);
    // 5 + 4 = 9 is over the limit of 8. The write is refused whole, not shortened, so the file
    // stays at 5 bytes.
    auto over = sink.write_size_limited({bytes, 4});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "folder_size_limit");
    EXPECT_EQ(fs::file_size(temp.path() / "sink"), 5u);
    EXPECT_TRUE(sink.write_size_limited({bytes, 3})); // ends exactly at the limit
    // With 8 bytes written, the first two seeks would land on 9 and the third on -1. A position
    // before the start gets the same code as one past the limit.
    EXPECT_EQ(sink.seek_size_limited(folder_transfer::SeekOrigin::start, 9).error(),
              "folder_size_limit");
    EXPECT_EQ(sink.seek_size_limited(folder_transfer::SeekOrigin::end, 1).error(),
              "folder_size_limit");
    EXPECT_EQ(sink.seek_size_limited(folder_transfer::SeekOrigin::current, -9).error(),
              "folder_size_limit");
    // Counted from the end of the 8 bytes, -3 gives 5. The refused seeks did not disturb the
    // writer.
    EXPECT_EQ(sink.seek_size_limited(folder_transfer::SeekOrigin::end, -3).value(), 5u);
    EXPECT_EQ(sink.position(), 5u);
}

TEST(FolderManifest, ChecksNamesAndCounts) {
    struct Case {
        media_store::FolderManifest manifest;
        std::string code;
    };
    // The counts are entries, files and folders. Entries must equal files plus folders and lie
    // between 1 and 10,000, with at least one folder, so 2, 2, 0 fails although it adds up. The
    // leading number must be 1. A name that is too long is a metadata error, while a reserved or
    // empty one is a path error.
    std::vector<Case> cases = {
        {{1, "R", 2, 1, 1}, "valid"},
        {{1, "R", 10000, 9999, 1}, "valid"},
        {{1, "R", 10001, 10000, 1}, "folder_invalid_metadata"},
        {{2, "R", 2, 1, 1}, "folder_invalid_metadata"},
        {{1, "R", 2, 2, 0}, "folder_invalid_metadata"},
        {{1, "R", 3, 1, 1}, "folder_invalid_metadata"},
        {{1, "R", 0, 0, 0}, "folder_invalid_metadata"},
        {{1, std::string(121, 'n'), 1, 0, 1}, "folder_invalid_metadata"},
        {{1, "con", 1, 0, 1}, "folder_invalid_path"},
        {{1, "", 1, 0, 1}, "folder_invalid_path"},
    };
    for (const auto& c : cases) {
        auto valid = folder_transfer::validate_folder_manifest(c.manifest);
        EXPECT_EQ(valid ? "valid" : valid.error(), c.code) << c.manifest.name.substr(0, 10);
    }
}

} // namespace
