// The recording-source commands as the page reaches them: the file cache's application with
// the real dispatcher and scripted folder dialogs, plus helpers for recording folders on disk.
#pragma once

#include "common/uuid.h"
#include "media_store/native_file_store.h"
#include "media_store/store_system.h"
#include "native_media/media_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace source_testing {

using namespace media_testing;
using testing_support::DialogScript;

// A last write long past the settling time: 2023-11-14 22:13:20.500 UTC.
inline constexpr std::int64_t kOldSeconds = 1'700'000'000;
// kOldSeconds in milliseconds plus 500, which matches the default half second in set_mtime. A file
// made by write_old therefore has exactly this modification time.
inline constexpr std::uint64_t kOldMillis = 1'700'000'000'500;

// Sets access and modification time alike. A symbolic link is stamped itself and its target left
// alone. A failed assertion returns from this helper only, not from the test.
inline void set_mtime(const fs::path& path, std::int64_t seconds, long nanoseconds = 500'000'000) {
    struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A recording written long ago.
inline void write_old(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    write_file(path, bytes);
    // The time has to be set last, because writing the bytes moves it to the present.
    set_mtime(path, kOldSeconds);
}

// Computes the expected digest directly with OpenSSL, so tests need not rely on the store's own
// hashing. The 32 bytes become 64 lower-case digits, high half first: 0xAF gives "af".
inline std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0F];
    }
    return hex;
}

// Store calls that a test makes fail or throw, and a clock it can set; everything else goes to
// the system.
class FaultySystem : public media_store::StoreSystem {
public:
    enum class Fault { none, create, write, fsync, folder_fsync, rename, write_throws };
    // Holds one armed fault at a time. It is cleared when it strikes, so a retry reaches the
    // system unless the test arms it again.
    Fault fault = Fault::none;
    // While empty, the system clock is used. A value of 0 counts as set.
    std::optional<std::uint64_t> clock;
    // Paths opened with O_CREAT, in call order. They are noted before the fault is considered, so
    // an attempt that then fails is listed too.
    std::vector<std::string> created;

    int open(const char* path, int flags, mode_t mode) override {
        if (flags & O_CREAT)
            created.push_back(path);
        if (take(Fault::create)) {
            errno = EIO;
            return -1;
        }
        return StoreSystem::open(path, flags, mode);
    }
    // The two faults leave different traces. write_throws raises before a byte is written; write
    // passes on half and then reports a full disk, so a call with 100 bytes can leave 50 in the
    // file although it returns -1.
    ssize_t write(int fd, const void* bytes, std::size_t count) override {
        if (take(Fault::write_throws))
            throw std::runtime_error("injected failure under the lock");
        if (take(Fault::write)) {
            (void)StoreSystem::write(fd, bytes, count / 2);
            errno = ENOSPC;
            return -1;
        }
        return StoreSystem::write(fd, bytes, count);
    }
    // Files and folders are synced through the same call, so the descriptor is inspected to tell
    // them apart. If fstat fails, the call is treated as one for a file.
    int fsync(int fd) override {
        struct stat info {};
        bool folder = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
        if (take(folder ? Fault::folder_fsync : Fault::fsync)) {
            errno = EIO;
            return -1;
        }
        return StoreSystem::fsync(fd);
    }
    // The injected failure comes before the system call, so both names stay as they were.
    int rename(const char* from, const char* to) override {
        if (take(Fault::rename)) {
            errno = EIO;
            return -1;
        }
        return StoreSystem::rename(from, to);
    }
    std::uint64_t now_ms() override { return clock ? *clock : StoreSystem::now_ms(); }

private:
    // Disarms on a match and reports it; a call of another kind leaves the armed fault waiting.
    bool take(Fault kind) {
        if (fault != kind)
            return false;
        fault = Fault::none;
        return true;
    }
};

class SourceCommandTest : public MediaCommandTest {
protected:
    fs::path folder(const std::string& relative) {
        fs::path path = temp_.path() / "recordings" / relative;
        fs::create_directories(path);
        return path;
    }
    // The dialog answer is queued before the command runs, so that it is waiting when the command
    // asks for a folder. Returns the raw outcome, which lets a test check refusals as well.
    std::string add_picked(const fs::path& picked, const std::string& kind = "folder") {
        dialogs_.queue(DialogScript::choose(picked));
        return outcome("native_recording_sources_add", {{"kind", kind}});
    }
    // For calls expected to succeed. Parsing without exceptions turns a refusal that is not JSON
    // into a failed check that prints the text.
    json add(const fs::path& picked) {
        std::string text = add_picked(picked);
        auto value = json::parse(text, nullptr, false);
        EXPECT_TRUE(value.is_object()) << text;
        return value;
    }
    std::string scan_text(const std::string& id) {
        return outcome("native_recording_sources_scan", {{"sourceId", id}});
    }
    json scan(const std::string& id) {
        std::string text = scan_text(id);
        auto value = json::parse(text, nullptr, false);
        EXPECT_TRUE(value.is_object()) << text;
        return value;
    }
    std::string import_text(const std::string& source, const std::string& item) {
        return outcome("native_recording_sources_import", {{"sourceId", source}, {"itemId", item}});
    }
    json list() { return json::parse(answer("native_recording_sources_list", json::object())); }
    std::string remove(const std::string& id) {
        return outcome("native_recording_sources_remove", {{"sourceId", id}});
    }

    fs::path record_of(const std::string& id) { return media_dir() / (id + ".source.json"); }
    // Directory order is unspecified, so the names are sorted to let tests compare whole lists.
    std::vector<std::string> names_ending(const std::string& ending) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(media_dir())) {
            std::string name = entry.path().filename().string();
            if (name.ends_with(ending))
                names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

} // namespace source_testing
