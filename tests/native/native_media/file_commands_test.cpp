/*
 * Sends the file commands to a running app and checks both the answers and the files left on disk.
 * A handle names a bytes file, a JSON record and possible side records, and the tests alter these
 * by hand to reach states the commands would not produce. A file is created with its length,
 * written in sequence and finished; reads and exports accept it only after that. The write tests
 * run twice, with pieces as text and as bytes. Exports add scripted dialogs, which must be queued
 * before the command or released while held. The fault tests build on those and put a replacement
 * under the store's system calls, so that one armed call fails.
 */
#include "common/base64.h"
#include "media_store/store_system.h"
#include "native_media/media_fixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace {

using namespace media_testing;
using testing_support::DialogScript;

// Well formed but not created by these tests, so it passes the check of its form and fails, if at
// all, on the missing files.
constexpr const char* kUnknownHandle = "5b0f3c2e-8d4a-4f6b-9e1c-7a2d3b4c5d6e";

class FileCommandTest : public MediaCommandTest {};

// Writes as the page sends them, their pieces as text or, where the bridge can, as bytes: every
// answer and every file the same.
class FileWriteTest : public FileCommandTest, public ::testing::WithParamInterface<bool> {
protected:
    // Set before the test body runs, so each piece the test writes goes the same way.
    FileWriteTest() { pieces_as_bytes_ = GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(PiecesSent, FileWriteTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AsBytes" : "AsText"; });

TEST_F(FileCommandTest, CreateAnswersAndStoresTheRecordInItsKeyOrder) {
    std::string text = answer(
        "native_file_create",
        {{"name", "a/b\\c"}, {"mime", "text/plain"}, {"byteLength", 5}, {"purpose", "download"}});
    // The ordered type keeps the keys as they came; the default json type would sort them and hide
    // a changed order.
    auto record = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto& [key, value] : record.items())
        keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"handle", "name", "mime", "byteLength", "owned", "complete",
                                        "cachePurpose", "cacheCreatedAt", "cacheSessionId"}));
    EXPECT_EQ(record["name"], "abc");
    EXPECT_EQ(record["complete"], false);
    std::string handle = record["handle"];
    EXPECT_EQ(read_file(file_of(handle, "json")), text);
    EXPECT_TRUE(fs::exists(file_of(handle, "bin")));
    EXPECT_EQ(fs::file_size(file_of(handle, "bin")), 0u);

    auto plain = json::parse(
        answer("native_file_create",
               {{"name", "   "}, {"mime", std::string(250, 'm')}, {"byteLength", 1999999999}}));
    // A name of blanks gets the default name, and a type of 250 characters is cut to 200. The
    // length is the largest accepted, one below 2,000,000,000.
    EXPECT_EQ(plain["name"], "未命名文件");
    EXPECT_EQ(plain["mime"], std::string(200, 'm'));
    EXPECT_FALSE(plain.contains("cachePurpose"));
    EXPECT_FALSE(plain.contains("cacheCreatedAt"));
    EXPECT_FALSE(plain.contains("cacheSessionId"));

    auto before = std::distance(fs::directory_iterator(media_dir()), fs::directory_iterator());
    EXPECT_EQ(
        rejection("native_file_create", {{"name", "x"}, {"mime", "x"}, {"byteLength", 2000000000}}),
        "file_too_large: 文件必须小于 2 GB");
    // The refusal came before a file was made: the directory holds as many entries as before.
    EXPECT_EQ(std::distance(fs::directory_iterator(media_dir()), fs::directory_iterator()), before);
    // A negative length, a fraction and an unknown purpose fail while the arguments are read,
    // before the command runs. Purposes are case-sensitive: "chunk" is accepted elsewhere here,
    // "Chunk" is not.
    for (json bad : {json{{"name", "x"}, {"mime", "x"}, {"byteLength", -1}},
                     json{{"name", "x"}, {"mime", "x"}, {"byteLength", 1.5}},
                     json{{"name", "x"}, {"mime", "x"}, {"byteLength", 1}, {"purpose", "Chunk"}}})
        EXPECT_EQ(rejection("native_file_create", bad).rfind("invalid args `request`", 0), 0u);
}

TEST_P(FileWriteTest, WritesFollowTheTableAndTheFileEndsAsSent) {
    std::string h = create("hello.txt", 5);
    struct Case {
        std::uint64_t offset;
        const char* data;
        const char* outcome;
    };
    // Each case runs on what the earlier ones left. After "hel" the end is 3: the same bytes again
    // are accepted, "hes" conflicts, "llo" at 2 crosses the end, "o" at 4 leaves a gap, and "lo"
    // at 4 would end at 6 of 5. The base64 must be strict: "bG9=" has stray bits in its last
    // character, "bG8" lacks its padding, and a line break is refused. "l" at 2 repeats a stored
    // byte, so the next offset stays 3, and "lo" completes the file.
    const Case cases[] = {
        {0, "aGVs", R"({"byteLength":3,"nextOffset":3})"},
        {0, "aGVs", R"({"byteLength":3,"nextOffset":3})"},
        {0, "aGVz", "file_chunk_conflict"},
        {2, "bGxv", "overlapping_file_write"},
        {4, "bw==", "non_sequential_file_write"},
        {4, "bG8=", "invalid_file_offset"},
        {3, "bG9=", "invalid_base64"},
        {3, "bG8", "invalid_base64"},
        {3, "bG8=\n", "invalid_base64"},
        {3, "", "invalid_chunk_size"},
        {2, "bA==", R"({"byteLength":1,"nextOffset":3})"},
        {3, "bG8=", R"({"byteLength":2,"nextOffset":5})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(write(h, c.offset, c.data), c.outcome) << c.offset << " " << c.data;
    EXPECT_EQ(read_file(file_of(h, "bin")), "hello");

    std::string finished = on_handle("native_file_finish", h);
    EXPECT_EQ(json::parse(finished)["complete"], true);
    // Finishing again changes nothing and gives the same answer, so a caller may repeat it.
    EXPECT_EQ(on_handle("native_file_finish", h), finished);
    EXPECT_EQ(read_file(file_of(h, "json")), finished);
    // Offset 9 lies outside the file, but a finished file is refused as read-only before the
    // offset is looked at.
    EXPECT_EQ(write(h, 9, "bG8="), "file_is_read_only");

    std::string upper = h;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(c));
    EXPECT_EQ(write(upper, 0, "!!"), "invalid_file_handle");
    EXPECT_EQ(write(kUnknownHandle, 0, "aGVs").rfind("native_file: ", 0), 0u);
}

TEST_P(FileWriteTest, RecorderSideRecordAndLinksAreRefusedBeforeAnythingElse) {
    std::string h = create("take.m4a", 5);
    write_file(file_of(h, "recording.json"), "{}");
    // The piece is not base64 either, so this answer shows that the recorder's side record is
    // checked first.
    EXPECT_EQ(write(h, 0, "not base64!"), "recording_file_is_managed_by_recorder");
    EXPECT_EQ(on_handle("native_file_finish", h), "recording_file_is_managed_by_recorder");
    fs::remove(file_of(h, "recording.json"));
    // The link's target does not exist, so a check that follows links would see no side record and
    // let the write through. The link itself must be noticed.
    fs::create_symlink("elsewhere", file_of(h, "recording.json"));
    EXPECT_EQ(write(h, 0, "aGVs"), "invalid_file_handle: symbolic links are not owned files");
    fs::remove(file_of(h, "recording.json"));

    fs::remove(file_of(h, "bin"));
    fs::create_symlink(temp_.path() / "outside", file_of(h, "bin"));
    EXPECT_EQ(write(h, 0, "aGVs"), "invalid_file_handle: symbolic links are not owned files");
    // Opening the link for writing could have created its target outside the media directory.
    EXPECT_FALSE(fs::exists(temp_.path() / "outside"));
}

TEST_P(FileWriteTest, PieceSizeLimitsAreCheckedOnTheTextThenOnTheBytes) {
    std::string h = create("big.bin", 8388609);
    std::string largest = common::base64_encode(std::string(8388608, 'x'));
    ASSERT_EQ(largest.size(), 11184812u);
    EXPECT_EQ(write(h, 0, largest + "A"), "invalid_chunk_size");
    // 8,388,609 bytes divide evenly by 3, so their text is also 11,184,812 characters long, just
    // like the largest piece with its padding. Only the count of decoded bytes tells the two
    // apart.
    EXPECT_EQ(write(h, 0, common::base64_encode(std::string(8388609, 'x'))), "invalid_chunk_size");
    EXPECT_EQ(write(h, 0, largest), R"({"byteLength":8388608,"nextOffset":8388608})");
    EXPECT_EQ(write(h, 8388608, "eA=="), R"({"byteLength":1,"nextOffset":8388609})");

    std::string empty = create("empty", 0);
    // With a length of 0 even one byte at offset 0 ends past the file, so it is finished without a
    // write.
    EXPECT_EQ(write(empty, 0, "eA=="), "invalid_file_offset");
    EXPECT_EQ(json::parse(on_handle("native_file_finish", empty))["complete"], true);
    EXPECT_EQ(read(empty, 0, 1), R"({"dataBase64":"","byteLength":0,"eof":true})");
}

TEST_F(FileCommandTest, ReadsAnswerCompleteFilesOfUnchangedLengthOnly) {
    std::string h = create("hello.txt", 5);
    EXPECT_EQ(read(h, 0, 5), "file_not_complete");
    ASSERT_EQ(write(h, 0, "aGVsbG8="), R"({"byteLength":5,"nextOffset":5})");
    // All the bytes are there, but only finishing makes the file complete.
    EXPECT_EQ(read(h, 0, 5), "file_not_complete");
    std::string record = on_handle("native_file_finish", h);

    EXPECT_EQ(read(h, 0, 1048576), R"({"dataBase64":"aGVsbG8=","byteLength":5,"eof":true})");
    EXPECT_EQ(read(h, 1, 2), R"({"dataBase64":"ZWw=","byteLength":2,"eof":false})");
    EXPECT_EQ(read(h, 3, 2), R"({"dataBase64":"bG8=","byteLength":2,"eof":true})");
    // An offset equal to the length is a valid read of nothing; one more is an error.
    EXPECT_EQ(read(h, 5, 8388608), R"({"dataBase64":"","byteLength":0,"eof":true})");
    EXPECT_EQ(read(h, 6, 1), "invalid_file_offset");
    // The length is checked before the handle, which is invalid here too.
    EXPECT_EQ(read("NOT-A-HANDLE", 0, 0), "invalid_chunk_size");
    EXPECT_EQ(read("NOT-A-HANDLE", 0, 8388609), "invalid_chunk_size");

    fs::resize_file(file_of(h, "bin"), 4);
    EXPECT_EQ(read(h, 0, 1), "file_size_changed");
    EXPECT_EQ(read(h, 5, 1), "file_size_changed");
    // The stat answers from the record and does not notice that the bytes file has shrunk.
    EXPECT_EQ(on_handle("native_file_stat", h), record);
    write_file(file_of(h, "bin"), "hello!");
    EXPECT_EQ(read(h, 0, 1), "file_size_changed");
}

// As the page's channel reads into an array of its own: the bytes in the call's memory file
// where they fit its room, the answer the same but for the text; else the text as ever.
TEST_F(FileCommandTest, ReadsLeaveThePieceAsBytesInThePieceFileWhereItFits) {
    std::string h = create("hello.txt", 5);
    ASSERT_EQ(write(h, 0, "aGVsbG8="), R"({"byteLength":5,"nextOffset":5})");
    // Makes a memory file of ten asterisks, so that bytes the command did not write can be told
    // from those it did.
    auto piece_file = [](std::uint64_t room, int flags = O_RDWR) {
        auto piece = std::make_shared<shell::PieceAnswer>();
        int fd = ::memfd_create("piece", MFD_CLOEXEC);
        EXPECT_EQ(::write(fd, "**********", 10), 10);
        if (flags != O_RDWR) {
            // memfd_create gives a descriptor open for reading and writing; opening it again
            // through /proc gives one with other flags. The first can then be closed, as the new
            // one keeps the memory file alive.
            piece->file.reset(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), flags));
            ::close(fd);
        } else {
            piece->file.reset(fd);
        }
        piece->room = room;
        return piece;
    };
    auto contents = [](const shell::PieceAnswer& piece) {
        std::string bytes(10, '\0');
        EXPECT_EQ(::pread(piece.file.get(), bytes.data(), bytes.size(), 0), 10);
        return bytes;
    };

    auto unfinished = piece_file(5);
    EXPECT_EQ(read_into(h, 0, 5, unfinished), "file_not_complete");
    EXPECT_FALSE(unfinished->written);
    on_handle("native_file_finish", h);

    struct Case {
        std::uint64_t offset, length, room;
        int flags;
        const char* answer;
        std::optional<std::uint64_t> written;
        const char* file;
    };
    // The room is measured against the bytes to be given, not those asked for: 1,048,576 asked of
    // a 5-byte file fits a room of 5. `written` tells the two ways apart: 0 means an empty piece
    // went the byte way, while no value means the file was not used and the text holds the data.
    const Case cases[] = {
        {0, 1048576, 5, O_RDWR, R"({"dataBase64":"","byteLength":5,"eof":true})", 5, "hello*****"},
        {1, 2, 2, O_RDWR, R"({"dataBase64":"","byteLength":2,"eof":false})", 2, "el********"},
        // Too little room, or a file that cannot be written: the text, the file as it was.
        {0,
         5,
         4,
         O_RDWR,
         R"({"dataBase64":"aGVsbG8=","byteLength":5,"eof":true})",
         {},
         "**********"},
        {0,
         5,
         5,
         O_RDONLY,
         R"({"dataBase64":"aGVsbG8=","byteLength":5,"eof":true})",
         {},
         "**********"},
        {5, 1, 5, O_RDWR, R"({"dataBase64":"","byteLength":0,"eof":true})", 0, "**********"},
        {6, 1, 5, O_RDWR, "invalid_file_offset", {}, "**********"},
    };
    for (const Case& c : cases) {
        auto piece = piece_file(c.room, c.flags);
        EXPECT_EQ(read_into(h, c.offset, c.length, piece), c.answer) << c.offset << " " << c.room;
        EXPECT_EQ(piece->written, c.written) << c.offset << " " << c.room;
        EXPECT_EQ(contents(*piece), c.file) << c.offset << " " << c.room;
    }
    // Every other command leaves the file alone.
    auto stat = piece_file(5);
    auto reply = start("native_file_stat", {{"handle", h}}, "main", std::nullopt, stat);
    ASSERT_TRUE(wait(reply));
    EXPECT_TRUE(reply->ok);
    EXPECT_FALSE(stat->written);
}

TEST_F(FileCommandTest, DiscardRemovesOnlyFilesThatAreFreeToGo) {
    // An unknown handle counts as discarded, so repeating a discard is no error.
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(on_handle("native_file_discard", kUnknownHandle), R"({"discarded":true})");

    std::string pinned = create("chunk", 1, "chunk");
    write_file(file_of(pinned, "upload-pin.json"), "{}");
    EXPECT_EQ(on_handle("native_file_discard", pinned), "native_upload_chunk_in_use");
    // With both side records present the recorder's is answered first, and neither refusal removes
    // a file.
    write_file(file_of(pinned, "recording.json"), "{}");
    EXPECT_EQ(on_handle("native_file_discard", pinned),
              "use_recording_discard: 录音必须经完成状态检查后清理");
    EXPECT_TRUE(fs::exists(file_of(pinned, "bin")));
    EXPECT_TRUE(fs::exists(file_of(pinned, "json")));

    std::string shared = create("shared", 1);
    write_file(file_of(shared, "shared.json"), "{}");
    EXPECT_EQ(on_handle("native_file_discard", shared), R"({"discarded":true})");
    EXPECT_FALSE(fs::exists(file_of(shared, "bin")));
    EXPECT_FALSE(fs::exists(file_of(shared, "json")));

    std::string no_bytes = create("no bytes", 1);
    fs::remove(file_of(no_bytes, "bin"));
    EXPECT_EQ(on_handle("native_file_discard", no_bytes), R"({"discarded":true})");
    EXPECT_FALSE(fs::exists(file_of(no_bytes, "json")));

    // Bytes without a record are not taken for a missing file: the discard fails and leaves them
    // in place.
    write_file(file_of(kUnknownHandle, "bin"), "orphan");
    EXPECT_EQ(on_handle("native_file_discard", kUnknownHandle).rfind("native_file: ", 0), 0u);
    EXPECT_TRUE(fs::exists(file_of(kUnknownHandle, "bin")));
    EXPECT_EQ(on_handle("native_file_discard", "NOT-A-HANDLE"), "invalid_file_handle");
}

class ExportTest : public FileCommandTest {
protected:
    // Stages `bytes` as a complete file named `name`.
    std::string stage(const std::string& name, const std::string& bytes) {
        std::string h = create(name, bytes.size());
        // An empty piece is refused by the write command, so a file without bytes goes straight to
        // finishing.
        if (!bytes.empty()) {
            EXPECT_TRUE(
                call("native_file_write",
                     {{"handle", h}, {"offset", 0}, {"dataBase64", common::base64_encode(bytes)}})
                    ->ok);
        }
        EXPECT_TRUE(call("native_file_finish", {{"handle", h}})->ok);
        return h;
    }
    fs::path out(const std::string& name) {
        fs::create_directories(temp_.path() / "out");
        return temp_.path() / "out" / name;
    }
};

TEST_F(ExportTest, CopiesToTheChosenNewFileUnderTheAskedTitleAndName) {
    // Three MiB and 17 bytes, so the copy ends on an odd remainder. The pattern shifts by one
    // every 4,096 bytes, so neighbouring blocks differ and a swapped or repeated one would show.
    std::string bytes(3 * 1048576 + 17, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 + i / 4096);
    std::string h = stage("con.txt", bytes);
    dialogs_.queue(DialogScript::choose(out("x.txt")));
    EXPECT_EQ(on_handle("native_file_export", h), R"({"saved":true})");
    EXPECT_EQ(read_file(out("x.txt")), bytes);
    EXPECT_TRUE(fs::exists(file_of(h, "bin"))) << "the export keeps the native file";

    for (const char* name : {"report?.txt", "..."}) {
        std::string handle = stage(name, "x");
        dialogs_.queue(DialogScript::cancel());
        EXPECT_EQ(on_handle("native_file_export", handle), R"({"saved":false})") << name;
    }
    std::vector<std::string> proposed;
    auto log = dialogs_.log();
    ASSERT_EQ(log.size(), 3u);
    for (auto& request : log) {
        EXPECT_EQ(request["kind"], "save_file");
        EXPECT_EQ(request["title"], "导出文件（请选择新文件名）");
        proposed.push_back(request["proposedName"]);
    }
    // The proposed names suit Windows rules too: the reserved device name con gets an underscore
    // in front, the question mark is replaced, and a name of dots alone becomes the default.
    EXPECT_EQ(proposed, (std::vector<std::string>{"_con.txt", "report_.txt", "未命名文件"}));
}

TEST_F(ExportTest, TheCopyGetsTheUsersModesWhileTheCacheStaysPrivate) {
    // Must come before the files are made. Under umask 027 a new file asked for with 0666 gets
    // 0640, which the exported copy shows; the cache files are 0600 regardless.
    StartedUnderUmask027 started;
    std::string h = stage("notes.md", "# notes");
    dialogs_.queue(DialogScript::choose(out("notes.md")));
    EXPECT_EQ(on_handle("native_file_export", h), R"({"saved":true})");
    EXPECT_EQ(mode_of(out("notes.md")), "0640");
    for (const char* extension : {"bin", "json"})
        EXPECT_EQ(mode_of(file_of(h, extension)), "0600") << extension;
}

TEST_F(ExportTest, NeverOverwritesAndShowsNoDialogForAnIncompleteFile) {
    std::string h = stage("a.txt", "new bytes");
    write_file(out("taken.txt"), "keep me");
    dialogs_.queue(DialogScript::choose(out("taken.txt")));
    EXPECT_EQ(on_handle("native_file_export", h).rfind("native_file: ", 0), 0u);
    EXPECT_EQ(read_file(out("taken.txt")), "keep me");

    // The link points at nothing, so a check for an existing target would call the name free. The
    // export must refuse the link itself and create nothing through it.
    fs::create_symlink(out("target.txt"), out("link.txt"));
    dialogs_.queue(DialogScript::choose(out("link.txt")));
    EXPECT_EQ(on_handle("native_file_export", h).rfind("native_file: ", 0), 0u);
    EXPECT_FALSE(fs::exists(out("target.txt")));

    std::string partial = create("partial", 4);
    // No answer is queued for the next export, and an unchanged log shows that no dialog was
    // opened.
    std::size_t asked = dialogs_.log().size();
    EXPECT_EQ(on_handle("native_file_export", partial), "file_not_complete");
    EXPECT_EQ(dialogs_.log().size(), asked);

    std::string empty = stage("empty", "");
    dialogs_.queue(DialogScript::choose(out("empty")));
    EXPECT_EQ(on_handle("native_file_export", empty), R"({"saved":true})");
    EXPECT_EQ(fs::file_size(out("empty")), 0u);
}

TEST_F(ExportTest, OtherCommandsRunWhileTheDialogIsOpenAndTheCopySeesTheirEffect) {
    std::string h = stage("a.txt", "bytes");
    std::string other = stage("b.txt", "other");
    // No answer is queued, so the dialog stays open until release_when_held gives it one, and the
    // commands between run during the export.
    auto exporting = start("native_file_export", {{"handle", h}});
    // The dialog is held open: a stat answers meanwhile, and the file is discarded.
    ASSERT_TRUE(dialogs_.wait_until_held(1));
    EXPECT_EQ(json::parse(on_handle("native_file_stat", other))["name"], "b.txt");
    // The export does not keep the file from being discarded while it waits, so the copy must cope
    // with a file gone by the time a destination is chosen.
    EXPECT_EQ(on_handle("native_file_discard", h), R"({"discarded":true})");
    EXPECT_EQ(exporting->answers.load(), 0);
    ASSERT_TRUE(dialogs_.release_when_held(1, DialogScript::choose(out("late.txt"))));
    ASSERT_TRUE(wait(exporting));
    EXPECT_FALSE(exporting->ok);
    EXPECT_EQ(exporting->payload.rfind("native_file: ", 0), 0u) << exporting->payload;
    EXPECT_FALSE(fs::exists(out("late.txt")));
}

TEST_F(ExportTest, ABytesFileOfAnotherLengthFailsAndLeavesNoDestination) {
    std::string h = stage("a.txt", "12345");
    write_file(file_of(h, "bin"), "1234");
    dialogs_.queue(DialogScript::choose(out("short.txt")));
    EXPECT_EQ(on_handle("native_file_export", h), "file_size_changed");
    EXPECT_FALSE(fs::exists(out("short.txt")));
}

// Fails the chosen call once it has been armed; every other call goes to the system.
class FaultySystem : public media_store::StoreSystem {
public:
    enum class Fault { none, write_half, write_throws, fsync, rename, unlock, relock };
    // The next call of that kind fails.
    void arm(Fault kind) {
        fault = kind;
        times = 1;
    }

    ssize_t write(int fd, const void* bytes, std::size_t count) override {
        // Leaves by an exception instead of an error code, so it unwinds through the store's code
        // in the middle of its work.
        if (take(Fault::write_throws))
            throw std::runtime_error("injected failure inside the store");
        if (take(Fault::write_half)) {
            // Part of the piece reaches the file, then the disk is full.
            (void)StoreSystem::write(fd, bytes, count / 2);
            errno = ENOSPC;
            return -1;
        }
        return StoreSystem::write(fd, bytes, count);
    }
    int fsync(int fd) override {
        if (take(Fault::fsync)) {
            errno = EIO;
            return -1;
        }
        return StoreSystem::fsync(fd);
    }
    int rename(const char* from, const char* to) override {
        if (take(Fault::rename)) {
            errno = EIO;
            return -1;
        }
        return StoreSystem::rename(from, to);
    }
    int flock(int fd, int operation) override {
        // The fault is taken only when the operation matches, so other lock calls leave it armed
        // for the one it is meant for.
        if ((operation == LOCK_UN && take(Fault::unlock)) ||
            (operation == LOCK_SH && take(Fault::relock))) {
            errno = EIO;
            return -1;
        }
        return StoreSystem::flock(fd, operation);
    }

private:
    Fault fault = Fault::none;
    int times = 0;

    // Uses up the armed fault if it is of this kind. A call of another kind leaves it armed, and
    // after one failure the calls work again.
    bool take(Fault kind) {
        if (fault != kind || times == 0)
            return false;
        --times;
        return true;
    }
};

class FaultTest : public ExportTest {
protected:
    // Declared before the scoped installation, so it exists when installed and is destroyed only
    // after the store has stopped using it.
    FaultySystem system_;
    media_store::ScopedStoreSystem installed_{system_};
};

TEST_F(FaultTest, AFailedAppendIsCutBackSoTheSamePieceCanBeSentAgain) {
    std::string h = create("a.bin", 8);
    ASSERT_EQ(write(h, 0, common::base64_encode("abcd")), R"({"byteLength":4,"nextOffset":4})");
    system_.arm(FaultySystem::Fault::write_half);
    // Two of the four bytes reach the file before the error, so "abcd" below shows that they were
    // cut off again. Otherwise the file would end at 6 and the piece at 4 would overlap it.
    EXPECT_EQ(write(h, 4, common::base64_encode("efgh")).rfind("native_file: ", 0), 0u);
    EXPECT_EQ(read_file(file_of(h, "bin")), "abcd");
    // Here the whole piece is written and only the flush fails; the file is cut back all the same.
    system_.arm(FaultySystem::Fault::fsync);
    EXPECT_EQ(write(h, 4, common::base64_encode("efgh")).rfind("native_file: ", 0), 0u);
    EXPECT_EQ(read_file(file_of(h, "bin")), "abcd");
    EXPECT_EQ(write(h, 4, common::base64_encode("efgh")), R"({"byteLength":4,"nextOffset":8})");
    EXPECT_EQ(read_file(file_of(h, "bin")), "abcdefgh");
}

TEST_F(FaultTest, ACreateWhoseRecordFailsLeavesNoBytesFileBehind) {
    system_.arm(FaultySystem::Fault::rename);
    EXPECT_EQ(rejection("native_file_create", {{"name", "x"}, {"mime", "x"}, {"byteLength", 1}})
                  .rfind("native_file: ", 0),
              0u);
    // The bytes file was made before the record, so it must be removed when the record cannot be
    // put in place.
    for (auto& entry : fs::directory_iterator(media_dir()))
        EXPECT_NE(entry.path().extension(), ".bin") << entry.path();
}

TEST_F(FaultTest, AFailedRecordWriteOnFinishKeepsTheOldRecordAndTheNextFinishWorks) {
    std::string h = create("a", 1);
    ASSERT_EQ(write(h, 0, "eA=="), R"({"byteLength":1,"nextOffset":1})");
    system_.arm(FaultySystem::Fault::rename);
    EXPECT_EQ(on_handle("native_file_finish", h).rfind("native_file: ", 0), 0u);
    // The new record is written beside the old one and renamed over it. The failed rename leaves
    // this file behind, and the old record still answers until the next finish.
    EXPECT_TRUE(fs::exists(file_of(h, "json.tmp")));
    EXPECT_EQ(json::parse(on_handle("native_file_stat", h))["complete"], false);
    EXPECT_EQ(json::parse(on_handle("native_file_finish", h))["complete"], true);
    EXPECT_FALSE(fs::exists(file_of(h, "json.tmp")));
}

TEST_F(FaultTest, AnExportWhoseFlushFailsRemovesTheDestination) {
    std::string h = stage("a.txt", "bytes");
    // Armed only after staging, because staging flushes too and would use up the fault.
    system_.arm(FaultySystem::Fault::fsync);
    dialogs_.queue(DialogScript::choose(out("a.txt")));
    EXPECT_EQ(on_handle("native_file_export", h).rfind("native_file: ", 0), 0u);
    EXPECT_FALSE(fs::exists(out("a.txt")));
}

TEST_F(FaultTest, AFailureInsideTheStorePoisonsTheStateForEveryLaterCommand) {
    std::string h = create("a", 1);
    system_.arm(FaultySystem::Fault::write_throws);
    // The exception's text becomes the answer, and the app goes on running. The state it left is
    // no longer relied on, so later commands are refused, whether they concern this handle or not.
    EXPECT_EQ(write(h, 0, "eA=="), "injected failure inside the store");
    EXPECT_EQ(on_handle("native_file_stat", h), "native_file_lock_failed");
    EXPECT_EQ(rejection("native_file_create", {{"name", "x"}, {"mime", "x"}, {"byteLength", 1}}),
              "native_file_lock_failed");
    EXPECT_EQ(outcome("native_file_prune_cache", {{"referencedHandles", json::array()}}),
              "native_file_lock_failed");
}

} // namespace
