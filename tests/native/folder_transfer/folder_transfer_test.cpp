/*
 * Checks how a source path is inspected before packing: which files and folders are accepted, in
 * what order their entries are listed and how large the result will be. The tests build real trees
 * in a temporary directory and compare either the inspected record or the error code. An inspected
 * record also serves as a baseline, and a later walk is compared with it to detect changes. The
 * last test covers the key that makes different spellings of a path equal.
 */
#include "folder_transfer/folder_transfer.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using folder_transfer::InspectedSource;
using testing_support::TempDir;

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

// Turns success into the word "accepted", so tables can list good and bad inputs in one column.
std::string inspect_error(const fs::path& path, const fs::path& store_root) {
    auto result = folder_transfer::inspect_transfer_source(path.string(), store_root.string());
    return result ? "accepted" : result.error();
}

// Keeps the order of the entries, since the tests check that order too.
std::vector<std::string> archive_paths(const InspectedSource& inspected) {
    std::vector<std::string> paths;
    for (const auto& entry : inspected.entries)
        paths.push_back(entry.archive_path);
    return paths;
}

class FolderInspection : public ::testing::Test {
protected:
    // The store sits beside the source folders, which makes the temporary directory itself a
    // source that contains the store.
    fs::path store() const { return temp.path() / "store"; }
    fs::path folder(const std::string& name) {
        fs::path path = temp.path() / name;
        fs::create_directories(path);
        return path;
    }
    void SetUp() override { fs::create_directories(store()); }

    TempDir temp;
};

TEST_F(FolderInspection, MeasuresTheExactArchiveOfSmallFolders) {
    // An empty folder still yields one entry, its own, with a trailing slash.
    auto empty = folder_transfer::inspect_transfer_source(folder("E").string(), store().string());
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->is_directory);
    EXPECT_EQ(empty->name, "E");
    EXPECT_EQ(archive_paths(*empty), std::vector<std::string>{"E/"});
    EXPECT_EQ(empty->byte_length, 102u);

    write_file(folder("R") / "a.txt", "hello");
    auto one =
        folder_transfer::inspect_transfer_source((temp.path() / "R").string(), store().string());
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(archive_paths(*one), (std::vector<std::string>{"R/", "R/a.txt"}));
    EXPECT_EQ(one->byte_length, 197u);
    // Components are relative to the source and leave out the root's name, whereas the archive
    // path starts with it.
    EXPECT_EQ(one->entries[1].components, std::vector<std::string>{"a.txt"});
    EXPECT_EQ(one->entries[1].snapshot.size, 5u);
}

// Sorting goes by the bytes of the whole archive path. "T/C" precedes "T/a.txt" because capitals
// come first in ASCII, and "T/b.txt" precedes "T/b/" because a dot sorts just below a slash. A
// folder's path is a prefix of its items' paths, so it always comes before them.
TEST_F(FolderInspection, ListsTheTreeInByteOrderWithEachFolderBeforeItsItems) {
    fs::path root = folder("T");
    fs::create_directories(root / "b" / "c");
    write_file(root / "b" / "c" / "z", "1");
    write_file(root / "a.txt", "22");
    write_file(root / "b.txt", "");
    write_file(root / "C", "");
    write_file(root / "中文.txt", "x");
    auto inspected = folder_transfer::inspect_transfer_source(root.string(), store().string());
    ASSERT_TRUE(inspected) << inspected.error();
    EXPECT_EQ(archive_paths(*inspected),
              (std::vector<std::string>{"T/", "T/C", "T/a.txt", "T/b.txt", "T/b/", "T/b/c/",
                                        "T/b/c/z", "T/中文.txt"}));
    // The fixed 22 bytes end the archive, and each entry adds 76 plus its path twice. Here the
    // eight paths total 48 bytes and the contents 4, so 22 + 608 + 96 + 4 = 730. A folder's own
    // size on disk is not counted, because an archive stores no content for it.
    std::uint64_t expected = 22;
    for (const auto& entry : inspected->entries)
        expected +=
            76 + 2 * entry.archive_path.size() + (entry.is_directory ? 0 : entry.snapshot.size);
    EXPECT_EQ(inspected->byte_length, expected);
}

TEST_F(FolderInspection, RefusesTreesThatCannotBeReproducedOrAreNotPlain) {
    struct Case {
        std::string label;
        std::function<void(const fs::path&)> fill;
        std::string code;
    };
    // The names are captured by value because the returned function runs later, after this call's
    // argument is gone.
    auto files = [](std::vector<std::string> names) {
        return [names](const fs::path& root) {
            for (const auto& name : names)
                write_file(root / name, "x");
        };
    };
    // Makes a chain of folders below the root; the root itself is not counted in levels.
    auto nested = [](int levels) {
        return [levels](const fs::path& root) {
            fs::path path = root;
            for (int i = 0; i < levels; ++i)
                path /= "d";
            fs::create_directories(path);
        };
    };
    // The collision cases need a file system that keeps both spellings apart. They differ only by
    // letter case, by ß against SS, or by a composed against a decomposed é. Device names are
    // refused with any extension and in any case, but near misses such as COM10 pass. In the
    // zero-width case the literal is split so that the b isn't read as part of the hex escape.
    std::vector<Case> cases = {
        {"case only", files({"Readme.txt", "README.TXT"}), "folder_path_collision"},
        {"sharp s", files({"Straße", "STRASSE"}), "folder_path_collision"},
        {"composition", files({"caf\xC3\xA9", "cafe\xCC\x81"}), "folder_path_collision"},
        {"link inside",
         [](const fs::path& root) {
             // The target exists, so the link is refused for being a link and not for leading
             // nowhere.
             write_file(root / "target", "x");
             fs::create_symlink("target", root / "link");
         },
         "folder_symlink_rejected"},
        {"fifo", [](const fs::path& root) { ::mkfifo((root / "pipe").c_str(), 0600); },
         "folder_source_unavailable"},
        {"device name", files({"con.txt"}), "folder_invalid_path"},
        {"device name mixed case", files({"Con.txt"}), "folder_invalid_path"},
        {"printer port", files({"LPT9.log"}), "folder_invalid_path"},
        {"superscript port", files({"COM¹"}), "folder_invalid_path"},
        {"clock", files({"CLOCK$"}), "folder_invalid_path"},
        {"console input", files({"conin$.txt"}), "folder_invalid_path"},
        {"trailing dot", files({"a."}), "folder_invalid_path"},
        {"trailing space", files({"a "}), "folder_invalid_path"},
        {"zero-width space",
         files({"a\xE2\x80\x8B"
                "b"}),
         "folder_invalid_path"},
        {"reserved character", files({"what?"}), "folder_invalid_path"},
        {"backslash", files({"a\\b"}), "folder_invalid_path"},
        {"control character", files({"a\tb"}), "folder_invalid_path"},
        {"not UTF-8", files({"bad\xFF"}), "folder_invalid_path"},
        {"name of 241 bytes", files({std::string(241, 'n')}), "folder_invalid_path"},
        {"name of 240 bytes", files({std::string(240, 'n')}), "accepted"},
        {"names that pass", files({".hidden", "COM0", "COM10", "LPT10", "conx", "a.b c"}),
         "accepted"},
        {"31 levels below", nested(31), "accepted"},
        {"32 levels below", nested(32), "folder_depth_limit"},
        {"archive path over 1024 bytes",
         [](const fs::path& root) {
             // Each name is exactly at the 240-byte limit and passes alone; together they make
             // 1,200 bytes, so only the limit on the full path can refuse this tree.
             fs::path path = root / std::string(240, 'a') / std::string(240, 'b') /
                             std::string(240, 'c') / std::string(240, 'd') / std::string(240, 'e');
             fs::create_directories(path);
             write_file(path / "f", "");
         },
         "folder_invalid_path"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        fs::path root = folder("case" + std::to_string(i));
        cases[i].fill(root);
        EXPECT_EQ(inspect_error(root, store()), cases[i].code) << cases[i].label;
    }
    // Inspection only reads: none of the cases, accepted or refused, put anything in the store.
    EXPECT_TRUE(fs::is_empty(store()));
}

TEST_F(FolderInspection, RefusesSourcePathsThatAreNotPlainAbsoluteItems) {
    fs::path real = folder("real");
    write_file(real / "f.txt", "abc");
    // One link stands for a folder and one for a file. The folder link is also used in the middle
    // of a path below, since a link in a parent position must be refused too.
    fs::create_symlink(real, temp.path() / "linked");
    fs::create_symlink(real / "f.txt", temp.path() / "file-link");
    ::mkfifo((temp.path() / "pipe").c_str(), 0600);
    struct Case {
        std::string path;
        std::string code;
    };
    // Joining path parts doesn't resolve dots, so "." and ".." reach the call as written and are
    // refused even though they lead to a real folder. Badly formed paths get the invalid code;
    // well-formed ones that are missing or of the wrong kind get the unavailable code.
    std::vector<Case> cases = {
        {"/", "folder_invalid_path"},
        {"relative/path", "folder_invalid_path"},
        {"", "folder_invalid_path"},
        {(temp.path() / "real" / ".." / "real").string(), "folder_invalid_path"},
        {(temp.path() / "." / "real").string(), "folder_invalid_path"},
        {(temp.path() / "missing").string(), "folder_source_unavailable"},
        {(temp.path() / "linked").string(), "folder_symlink_rejected"},
        {(temp.path() / "linked" / "f.txt").string(), "folder_symlink_rejected"},
        {(temp.path() / "file-link").string(), "folder_symlink_rejected"},
        {(temp.path() / "pipe").string(), "folder_source_unavailable"},
        {(real / "f.txt" / "x").string(), "folder_source_unavailable"},
        {"/dev/null", "folder_source_unavailable"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(inspect_error(c.path, store()), c.code) << c.path;
}

// The 120-character limit belongs to folder names; a single file may go beyond it.
TEST_F(FolderInspection, MeasuresASingleFileWithoutTheFolderNameLimit) {
    std::string name = std::string(75, 'f') + std::string(75 * 1, 'g') + ".bin";
    for (int i = 0; i < 10; ++i)
        name = "é" + name; // 164 characters in 174 bytes
    fs::path path = temp.path() / name;
    write_file(path, "12345678");
    auto inspected = folder_transfer::inspect_transfer_source(path.string(), store().string());
    ASSERT_TRUE(inspected) << inspected.error();
    EXPECT_FALSE(inspected->is_directory);
    EXPECT_EQ(inspected->name, name);
    // No archive is made for a single file, so the length is just its 8 bytes.
    EXPECT_EQ(inspected->byte_length, 8u);
    ASSERT_EQ(inspected->entries.size(), 1u);
    EXPECT_EQ(inspected->entries[0].archive_path, name);
    // The file is itself the source, so there is no path below it.
    EXPECT_TRUE(inspected->entries[0].components.empty());
}

TEST_F(FolderInspection, LimitsTheFolderNameAndGuardsTheCacheRoot) {
    // Each é takes two bytes, so this name has 120 characters in 240 bytes. It passes, while 121
    // one-byte letters fail, which shows that the limit counts characters and not bytes.
    std::string name120;
    for (int i = 0; i < 120; ++i)
        name120 += "é";
    EXPECT_EQ(inspect_error(folder(name120), store()), "accepted");
    EXPECT_EQ(inspect_error(folder(std::string(121, 'n')), store()), "folder_invalid_root");

    fs::create_directories(store() / "inside");
    // The store can't be a source, and neither can a folder that contains it. A folder inside the
    // store is accepted.
    EXPECT_EQ(inspect_error(store(), store()), "folder_invalid_root");
    EXPECT_EQ(inspect_error(temp.path(), store()), "folder_invalid_root");
    EXPECT_EQ(inspect_error(store() / "inside", store()), "accepted");
    // The guard compares canonical paths, so another spelling of the root is refused too.
    EXPECT_EQ(inspect_error(store(), temp.path() / "." / "store" / ""), "folder_invalid_root");
}

TEST_F(FolderInspection, CountsEveryEntryAgainstTheLimit) {
    fs::path root = folder("many");
    fs::create_directories(root / "sub");
    // root + sub + 9,998 files = 10,000 entries.
    for (int i = 0; i < 9998; ++i)
        write_file(root / "sub" / ("f" + std::to_string(i)), "");
    auto full = folder_transfer::inspect_transfer_source(root.string(), store().string());
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->entries.size(), 10000u);
    // This is entry 10,001, and it lies outside sub, so the limit covers the whole tree and not
    // one folder.
    write_file(root / "one-more", "");
    EXPECT_EQ(inspect_error(root, store()), "folder_entry_limit");
}

TEST_F(FolderInspection, ARewalkSeesEveryChange) {
    fs::path root = folder("W");
    fs::create_directories(root / "sub");
    write_file(root / "sub" / "a.txt", "hello");
    auto inspect = [&] {
        auto result = folder_transfer::inspect_transfer_source(root.string(), store().string());
        EXPECT_TRUE(result) << result.error();
        return result.value();
    };
    // Walks the source again and compares it with the given record; the record itself is not
    // updated.
    auto change_of = [&](const InspectedSource& inspected) {
        auto result = folder_transfer::detect_source_change(inspected);
        return result ? std::string("unchanged") : result.error();
    };

    InspectedSource inspected = inspect();
    EXPECT_EQ(change_of(inspected), "unchanged");

    { std::ofstream(root / "sub" / "a.txt", std::ios::app) << "!"; }
    EXPECT_EQ(change_of(inspected), "folder_source_changed");

    // A fresh baseline is needed after each change, otherwise the earlier difference would hide
    // whether the next one is noticed.
    inspected = inspect();
    // Same size, an older modification time, as `touch -d` would leave it.
    timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "sub" / "a.txt").c_str(), times, 0), 0);
    EXPECT_EQ(change_of(inspected), "folder_source_changed");

    inspected = inspect();
    write_file(root / "sub" / "new", "");
    EXPECT_EQ(change_of(inspected), "folder_source_changed");

    inspected = inspect();
    fs::create_symlink("a.txt", root / "sub" / "late-link");
    // A link that appears later is reported with its own code, not as an ordinary change, so the
    // second walk applies the same rules as the first.
    EXPECT_EQ(change_of(inspected), "folder_symlink_rejected");
}

TEST(FolderPathKey, ComparesSpellingsOfOnePath) {
    auto key = [](std::string_view path) { return folder_transfer::folder_path_key(path).value(); };
    // Case, trailing slashes and the composed or decomposed form of é make no difference to the
    // key.
    EXPECT_EQ(key("/Home/CAF\xC3\x89//"), key("/home/cafe\xCC\x81"));
    // Backslashes become slashes and the drive letter is lowered along with the rest.
    EXPECT_EQ(key("C:\\Data\\x"), "c:/data/x");
    // Text that isn't valid UTF-8 has no key. The function is called directly here because the
    // helper above takes the value without checking for an error.
    EXPECT_FALSE(folder_transfer::folder_path_key("/bad\xFF"));
}

} // namespace
