/*
 * Turns an earlier inspection into a finished cache file and refuses if the source no longer
 * matches it. After a first comparison with the source, a cache record is created with the
 * expected length, its content is written, synced and measured against that length, and the record
 * is finished; a failure after creation discards it. Snapshots are compared before, during and
 * after reading, since another process may write to the source meanwhile. For a folder, the
 * entries are packed in the inspection's order and the whole tree is walked again at both ends.
 */
#include "folder_transfer/folder_packing.h"

#include "folder_transfer/zip_writer.h"
#include "media_store/file_operations.h"
#include "media_store/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#ifdef TARNWICK_TEST_BUILD
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#endif

namespace folder_transfer {
namespace {

// Covers failed opens, reads and writes, on the cache side too; folder_source_changed is kept for
// a source that can be read but differs from its inspection.
constexpr std::string_view kUnavailable = "folder_source_unavailable";
constexpr std::string_view kChanged = "folder_source_changed";

common::Error fail(std::string_view code) {
    return common::make_error(std::string(code));
}

#ifdef TARNWICK_TEST_BUILD
std::function<void(const WalkEntry&)>& packing_hook() {
    static std::function<void(const WalkEntry&)> hook;
    return hook;
}

std::function<void(const WalkEntry&)>& entry_hook() {
    static std::function<void(const WalkEntry&)> hook;
    return hook;
}

// Desktop tests hold a folder pick inside its packing: while the file named by
// TARNWICK_TEST_PACKING_GATE exists, each entry waits before it is opened again, and the file
// with ".held" appended tells the test that packing has got there. The wait is bounded, so a
// test that never opens its gate cannot hang the app for good.
void wait_at_packing_gate() {
    const char* gate = std::getenv("TARNWICK_TEST_PACKING_GATE");
    if (!gate || !*gate)
        return;
    const std::filesystem::path path(gate);
    std::error_code ignored;
    if (!std::filesystem::exists(path, ignored))
        return;
    std::ofstream(std::string(gate) + ".held").put('1');
    // 3000 sleeps of 20 ms make a bound of about 60 seconds, counted afresh for each entry, so a
    // folder of 5 entries could wait some 5 minutes if its gate stayed.
    for (int i = 0; i < 3000 && std::filesystem::exists(path, ignored); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}
#endif

std::string last_name(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

common::Result<void> expect_unchanged(int fd, const SourceSnapshot& expected) {
    TRY_ASSIGN(SourceSnapshot now, take_source_snapshot(fd));
    if (now != expected)
        return fail(kChanged);
    return {};
}

common::Result<void> expect_unchanged_held(const HeldPath& held, const SourceSnapshot& expected) {
    return expect_unchanged(held.handle.get(), expected);
}

using Sink = std::function<common::Result<void>(std::span<const unsigned char>)>;

// Reads exactly the snapshot's size from the held file and proves it neither grew nor changed.
common::Result<void> copy_held_file(const HeldPath& held, const WalkEntry& entry,
                                    const Sink& sink) {
    if (held.ancestors.empty())
        return fail(kUnavailable);
    // The held descriptor only names the file; reading needs a real open of the same object,
    // which the snapshot comparison proves. O_NONBLOCK keeps a FIFO swapped in from blocking.
    int fd = ::openat(held.ancestors.back().get(), last_name(held.path).c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return fail(kUnavailable);
    common::UniqueFd source(fd);
    TRY(expect_unchanged(source.get(), entry.snapshot));
#ifdef TARNWICK_TEST_BUILD
    if (packing_hook())
        packing_hook()(entry);
#endif
    std::vector<unsigned char> buffer(kCopyBufferBytes, 0);
    // The size is taken from the inspection, not from the file's present end. A file of 300000
    // bytes goes to the sink as 131072, 131072 and 37856.
    std::uint64_t remaining = entry.snapshot.size;
    while (remaining > 0) {
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size()));
        std::size_t got = 0;
        while (got < want) {
            // read may return fewer bytes than asked, so the chunk is filled before it is handed
            // on. A count of 0 means the file ended before its inspected size, which is reported
            // as unavailable rather than changed.
            ssize_t count = ::read(source.get(), buffer.data() + got, want - got);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                return fail(kUnavailable);
            got += static_cast<std::size_t>(count);
        }
        if (!sink(std::span<const unsigned char>(buffer.data(), want)))
            return fail(kUnavailable);
        remaining -= want;
    }
    // One more byte is asked for past the inspected size: getting it means the file grew. The
    // snapshot comparison after it can show changes that kept the length, such as bytes
    // overwritten in place while the copy ran.
    unsigned char extra;
    ssize_t count;
    do {
        count = ::read(source.get(), &extra, 1);
    } while (count < 0 && errno == EINTR);
    if (count < 0)
        return fail(kUnavailable);
    if (count > 0)
        return fail(kChanged);
    return expect_unchanged(source.get(), entry.snapshot);
}

// Loops because write may take only part of the span. A result of 0 counts as a failure, otherwise
// the loop could spin without progress.
common::Result<void> write_all(int fd, std::span<const unsigned char> bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return fail(kUnavailable);
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

// Each entry is reached from the held root handle, compared, written, then reached and compared
// once more. The closing walk of the tree finds what the per-entry checks cannot: names added
// since the inspection and changes to entries already packed.
common::Result<void> pack_folder(const HeldPath& root, const InspectedSource& inspected,
                                 int content) {
    SizeLimitedWriter sink(content, inspected.byte_length);
    ZipWriter zip(sink);
    for (const WalkEntry& entry : inspected.entries) {
#ifdef TARNWICK_TEST_BUILD
        if (entry_hook())
            entry_hook()(entry);
        wait_at_packing_gate();
#endif
        TRY_ASSIGN(HeldPath item, open_held_child(root, entry.components));
        TRY(expect_unchanged_held(item, entry.snapshot));
        if (entry.is_directory) {
            if (!zip.add_directory(entry.archive_path))
                return fail(kUnavailable);
        } else {
            if (!zip.start_file(entry.archive_path))
                return fail(kUnavailable);
            TRY(expect_unchanged_held(item, entry.snapshot));
            TRY(copy_held_file(item, entry, [&](std::span<const unsigned char> bytes) {
                return zip.write(bytes);
            }));
        }
        // item still refers to the object opened above even if its name has since been moved or
        // reused. Opening the name anew proves that it still leads to the inspected object.
        TRY_ASSIGN(HeldPath again, open_held_child(root, entry.components));
        TRY(expect_unchanged_held(again, entry.snapshot));
    }
    if (!zip.finish())
        return fail(kUnavailable);
    return detect_source_change(inspected);
}

// The root folder is itself an entry, so directory_count is at least 1: a root with one subfolder
// and three files gives 2 directories, 3 files and 5 entries.
media_store::FolderManifest manifest_of(const InspectedSource& inspected) {
    media_store::FolderManifest manifest;
    manifest.version = 1;
    manifest.name = inspected.name;
    manifest.entry_count = inspected.entries.size();
    for (const WalkEntry& entry : inspected.entries)
        (entry.is_directory ? manifest.directory_count : manifest.file_count) += 1;
    return manifest;
}

common::Result<void> fill_content(const media_store::NativeFileStore& store,
                                  const media_store::MediaFile& record, const HeldPath& held,
                                  const WalkEntry& root_entry, const InspectedSource& inspected) {
    auto path = media_store::native_file_path(store.root(), record.handle, "bin");
    if (!path)
        return fail(kUnavailable);
    int fd = ::open(path->c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return fail(kUnavailable);
    common::UniqueFd content(fd);
    if (inspected.is_directory) {
        TRY(pack_folder(held, inspected, content.get()));
    } else {
        TRY(copy_held_file(held, root_entry, [&](std::span<const unsigned char> bytes) {
            return write_all(content.get(), bytes);
        }));
        // The folder branch ends with a fresh walk; a single file gets the like check by opening
        // its path again, which finds a file replaced by rename during the copy.
        TRY_ASSIGN(HeldPath again, open_held_path(inspected.path));
        TRY(expect_unchanged_held(again, root_entry.snapshot));
    }
    // The sync comes before the record is finished, so a write error that the kernel reports late
    // still discards the file.
    if (::fsync(content.get()) != 0)
        return fail(kUnavailable);
    struct stat info {};
    if (::fstat(content.get(), &info) != 0)
        return fail(kUnavailable);
    if (static_cast<std::uint64_t>(info.st_size) != inspected.byte_length)
        return fail("folder_archive_length_invalid");
    return {};
}

} // namespace

#ifdef TARNWICK_TEST_BUILD
void set_packing_hook(std::function<void(const WalkEntry&)> hook) {
    packing_hook() = std::move(hook);
}

void set_entry_hook(std::function<void(const WalkEntry&)> hook) {
    entry_hook() = std::move(hook);
}
#endif

common::Result<void> validate_folder_manifest(const media_store::FolderManifest& manifest) {
    TRY(validate_relative_path(manifest.name));
    // Subtracting from UINT64_MAX first keeps the sum from wrapping round to a value that happens
    // to equal entry_count. The && runs left to right, so the sum is reached only when it fits.
    bool sums = manifest.file_count <= UINT64_MAX - manifest.directory_count &&
                manifest.file_count + manifest.directory_count == manifest.entry_count;
    if (manifest.version != 1 ||
        media_store::decode_scalars(manifest.name).size() > kMaxRootNameScalars ||
        manifest.entry_count < 1 || manifest.entry_count > kMaxEntries ||
        manifest.directory_count < 1 || !sums)
        return fail("folder_invalid_metadata");
    return {};
}

common::Result<media_store::MediaFile>
archive_folder_into_store(const media_store::NativeFileStore& store,
                          const InspectedSource& inspected) {
    TRY_ASSIGN(HeldPath held, open_held_path(inspected.path));
    TRY_ASSIGN(SourceSnapshot start, take_source_snapshot(held.handle.get()));
    auto root_entry = std::find_if(inspected.entries.begin(), inspected.entries.end(),
                                   [](const WalkEntry& entry) { return entry.components.empty(); });
    // The root entry is the one with no components. Its snapshot is compared before a record
    // exists, so a stale inspection is refused without touching the cache.
    if (root_entry == inspected.entries.end() || root_entry->snapshot != start)
        return fail(kChanged);
    if (inspected.is_directory)
        TRY(detect_source_change(inspected));
    std::string name = inspected.is_directory ? inspected.name + ".zip" : inspected.name;
    std::string_view mime = inspected.is_directory ? "application/zip" : "application/octet-stream";
    TRY_ASSIGN(media_store::MediaFile record,
               media_store::create_native_file(store, name, mime, inspected.byte_length,
                                               media_store::CachePurpose::download));
    // Once the record exists, an early return must go through here, or the unfinished file would
    // stay in the cache. The discard's own failure is ignored so that the first error is the one
    // returned.
    auto discarded = [&](const std::string& error) {
        (void)media_store::discard_native_file(store, record.handle);
        return common::make_error(error);
    };
    if (auto filled = fill_content(store, record, held, *root_entry, inspected); !filled)
        return discarded(filled.error());
    auto finished = media_store::finish_native_file(store, record.handle);
    if (!finished)
        return discarded(finished.error());
    if (inspected.is_directory) {
        media_store::FolderManifest manifest = manifest_of(inspected);
        if (auto valid = validate_folder_manifest(manifest); !valid)
            return discarded(valid.error());
        finished->folder = std::move(manifest);
    }
    return std::move(finished).value();
}

} // namespace folder_transfer
