// The operations of the file commands on the native file cache: chunked writing, reading and
// stat, discard, export and the cache prune. Callers hold the MediaState lock, or work on a copy
// of the store that only they know the handle of (folder packing).
#pragma once

#include "common/result.h"
#include "media_store/media_file.h"
#include "media_store/native_file_store.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace media_store {

// The limits of the chunked commands.
inline constexpr std::uint64_t kMaxDeclaredLength = 1'999'999'999;
inline constexpr std::uint64_t kMaxPieceLength = 8'388'608;
inline constexpr std::size_t kMaxPieceBase64Length = 11'184'812;
inline constexpr std::uint64_t kStaleAfterMs = 86'400'000;
inline constexpr std::size_t kMaxCacheReferences = 100'000;

struct WriteChunkResult {
    std::uint64_t byte_length = 0;
    std::uint64_t next_offset = 0;
};

struct ReadChunkResult {
    std::string data_base64; // empty where the bytes went to a piece file instead
    std::uint64_t byte_length = 0;
    bool eof = false;
    bool in_piece_file = false;
};

// Where a read may leave its piece as bytes instead of text: a file the caller reads them from,
// written from offset 0, used when the piece is at most `room` bytes.
struct PieceFile {
    int fd = -1; // not owned
    std::uint64_t room = 0;
};

struct PruneResult {
    std::vector<std::string> pruned_handles; // sorted by bytes
    std::uint64_t pruned_bytes = 0;
    std::uint64_t skipped = 0;
};

// A new writable file: an empty <handle>.bin and its record; a cache file enters the live set.
common::Result<MediaFile> create_native_file(const NativeFileStore& store, std::string_view name,
                                             std::string_view mime, std::uint64_t byte_length,
                                             std::optional<CachePurpose> purpose);

// Appends one base64 piece where the content ends, or confirms a piece already written.
common::Result<WriteChunkResult> write_native_file_chunk(const NativeFileStore& store,
                                                         std::string_view handle,
                                                         std::uint64_t offset,
                                                         std::string_view data_base64);
// The same for a piece given as its bytes: every answer is the one its canonical base64 text gets.
common::Result<WriteChunkResult> write_native_file_piece(const NativeFileStore& store,
                                                         std::string_view handle,
                                                         std::uint64_t offset,
                                                         std::string_view piece);

// Seals a file whose content is exactly as long as declared. Repeatable.
common::Result<MediaFile> finish_native_file(const NativeFileStore& store, std::string_view handle);

// Loads and checks the record; a cache file enters the live set. Never opens the bytes.
common::Result<MediaFile> stat_native_file(const NativeFileStore& store, std::string_view handle);

// One piece of a complete file whose content still has its declared length; as bytes in
// `into` where given and the piece fits it, else as base64 text.
common::Result<ReadChunkResult>
read_native_file_chunk(const NativeFileStore& store, std::string_view handle, std::uint64_t offset,
                       std::uint64_t length, std::optional<PieceFile> into = std::nullopt);

// Removes a handle's bytes and record and its live-set entry; nothing there is a success.
common::Result<void> discard_native_file(const NativeFileStore& store, std::string_view handle);

// Copies a complete file to a destination that must not exist yet.
common::Result<void> export_native_file(const NativeFileStore& store, std::string_view handle,
                                        const std::filesystem::path& destination);

// Deletes stale cache files of other sessions, only while no other instance runs.
common::Result<PruneResult> prune_native_cache(const NativeFileStore& store,
                                               const std::vector<std::string>& referenced_handles);

// One pass over the root; the caller holds the exclusive session lock.
common::Result<PruneResult> scan_native_store(const NativeFileStore& store,
                                              const std::unordered_set<std::string>& referenced,
                                              std::uint64_t now_ms);

bool is_stale_cache_entry(std::uint64_t now_ms, std::string_view current_session_id,
                          const MediaFile& record);

// Copies a local file (a link followed, but only to a regular file) into a new, complete file
// without cache purpose. A failure after the creation removes the new record and its bytes.
common::Result<MediaFile> import_file_into_store(const NativeFileStore& store,
                                                 const std::filesystem::path& source_path,
                                                 std::string_view name, std::string_view mime);
// The same from a descriptor the caller opened (reading from its current offset), so that it
// decides how the file is reached; only a regular file is copied.
common::Result<MediaFile> import_open_file_into_store(const NativeFileStore& store, int source_fd,
                                                      std::string_view name, std::string_view mime);
#ifdef TARNWICK_TEST_BUILD
// Runs before each read of an import's source, with the bytes copied so far.
void set_import_copy_hook(std::function<void(std::uint64_t)> hook);
#endif

// A name to propose in a save dialog: limit_file_name, the characters Windows refuses replaced,
// no trailing dots or spaces, and a "_" before a reserved device name.
std::string sanitize_file_name(std::string_view name);

} // namespace media_store
