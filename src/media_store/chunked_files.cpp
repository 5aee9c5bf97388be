// Chunked writing, reading and stat. A file's progress is the length of its <handle>.bin; the
// record is written only at creation and at finishing, so a writer that lost count may send
// the whole file again: pieces already there are compared, not written, and the first piece at
// the end continues the file.
#include "media_store/file_operations.h"

#include "common/base64.h"
#include "common/uuid.h"
#include "media_store/file_io.h"
#include "media_store/utf8.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace media_store {
namespace {

using namespace file_io;

constexpr std::size_t kMimeLimit = 200;
constexpr std::size_t kAnswerFrameRoom = 256;

common::Error fail(std::string_view code) {
    return common::make_error(std::string(code));
}

std::string first_scalars(std::string_view text, std::size_t limit) {
    std::u32string scalars = decode_scalars(text);
    if (scalars.size() > limit)
        scalars.resize(limit);
    return encode_scalars(scalars);
}

void forget_session_handle(const NativeFileStore& store, const std::string& handle) {
    LiveSet& live = store.live_set();
    if (auto guard = live.mutex.lock())
        live.handles.erase(handle);
}

// The recorder's side record makes a file the recorder's own: writes and finishes refuse it.
common::Result<void> refuse_recorder_file(const NativeFileStore& store, std::string_view handle) {
    TRY_ASSIGN(std::filesystem::path side,
               native_file_path(store.root(), handle, "recording.json"));
    if (is_present(side))
        return fail("recording_file_is_managed_by_recorder");
    return {};
}

common::Result<common::UniqueFd> open_bytes(const NativeFileStore& store, std::string_view handle,
                                            int flags) {
    TRY_ASSIGN(std::filesystem::path path, native_file_path(store.root(), handle, "bin"));
    return open_owned_file(path, flags, kSymbolicLinkRefused);
}

} // namespace

common::Result<MediaFile> stat_native_file(const NativeFileStore& store, std::string_view handle) {
    TRY_ASSIGN(MediaFile record, load_native_file_record(store.root(), handle));
    if (record.cache_purpose)
        TRY(register_session_handle(store, handle));
    return record;
}

common::Result<MediaFile> create_native_file(const NativeFileStore& store, std::string_view name,
                                             std::string_view mime, std::uint64_t byte_length,
                                             std::optional<CachePurpose> purpose) {
    if (byte_length > kMaxDeclaredLength)
        return fail("file_too_large: 文件必须小于 2 GB");
    MediaFile record;
    record.handle = common::new_uuid_v4();
    record.name = limit_file_name(name);
    record.mime = first_scalars(mime, kMimeLimit);
    record.byte_length = byte_length;
    record.owned = true;
    record.complete = false;
    if (purpose) {
        record.cache_purpose = purpose;
        record.cache_created_at = store_system().now_ms();
        record.cache_session_id = store.cache_session_id();
        TRY(register_session_handle(store, record.handle));
    }
    // Mended: a create that fails after this point takes back what it made (the empty bytes
    // file and the live-set entry); an orphan .bin could be removed by neither discard nor prune.
    auto undo = [&](common::Error error, bool remove_bytes) -> common::Error {
        if (remove_bytes)
            if (auto path = native_file_path(store.root(), record.handle, "bin"))
                (void)remove_file(*path);
        if (record.cache_purpose)
            forget_session_handle(store, record.handle);
        return error;
    };
    auto bytes = open_bytes(store, record.handle, O_WRONLY | O_CREAT | O_EXCL);
    if (!bytes)
        return undo(common::make_error(bytes.error()), false);
    bytes.value().reset();
    if (auto written = write_native_file_record(store.root(), record); !written)
        return undo(common::make_error(written.error()), true);
    return record;
}

namespace {

// After the size checks: `piece` is 1 to kMaxPieceLength bytes.
common::Result<WriteChunkResult> append_piece(const NativeFileStore& store, std::string_view handle,
                                              std::uint64_t offset, std::string_view piece) {
    TRY_ASSIGN(MediaFile record, stat_native_file(store, handle));
    if (record.complete)
        return fail("file_is_read_only");
    std::uint64_t end = offset + piece.size();
    if (end < offset || end > record.byte_length)
        return fail("invalid_file_offset");

    TRY_ASSIGN(common::UniqueFd bytes, open_bytes(store, handle, O_RDWR));
    TRY_ASSIGN(std::uint64_t size, file_size(bytes.get()));
    if (offset > size)
        return fail("non_sequential_file_write");
    if (offset < size) {
        if (end > size)
            return fail("overlapping_file_write");
        std::string present(piece.size(), '\0');
        TRY(read_exactly(bytes.get(), present.data(), present.size(), offset));
        if (present != piece)
            return fail("file_chunk_conflict");
        return WriteChunkResult{piece.size(), end};
    }

    // Mended: a failed append or flush cuts the content back to where it was, so the same piece
    // can simply be sent again instead of the file being stuck as "overlapping" for good.
    auto cut_back = [&](common::Error error) -> common::Error {
        if (::ftruncate(bytes.get(), static_cast<off_t>(size)) == 0)
            (void)store_system().fsync(bytes.get());
        return error;
    };
    if (::lseek(bytes.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
        return io_failure();
    if (auto written = write_all(bytes.get(), piece); !written)
        return cut_back(common::make_error(written.error()));
    // A piece counts as received only once it is on the disk.
    if (auto flushed = flush(bytes.get()); !flushed)
        return cut_back(common::make_error(flushed.error()));
    return WriteChunkResult{piece.size(), end};
}

} // namespace

common::Result<WriteChunkResult> write_native_file_chunk(const NativeFileStore& store,
                                                         std::string_view handle,
                                                         std::uint64_t offset,
                                                         std::string_view data_base64) {
    TRY(refuse_recorder_file(store, handle));
    // Checked before decoding, so an oversized text costs no decoding work.
    if (data_base64.size() > kMaxPieceBase64Length)
        return fail("invalid_chunk_size");
    std::optional<std::string> piece = common::base64_decode_strict(data_base64);
    if (!piece)
        return fail("invalid_base64");
    if (piece->empty() || piece->size() > kMaxPieceLength)
        return fail("invalid_chunk_size");
    return append_piece(store, handle, offset, *piece);
}

common::Result<WriteChunkResult> write_native_file_piece(const NativeFileStore& store,
                                                         std::string_view handle,
                                                         std::uint64_t offset,
                                                         std::string_view piece) {
    TRY(refuse_recorder_file(store, handle));
    if (common::base64_encoded_length(piece.size()) > kMaxPieceBase64Length || piece.empty() ||
        piece.size() > kMaxPieceLength)
        return fail("invalid_chunk_size");
    return append_piece(store, handle, offset, piece);
}

common::Result<MediaFile> finish_native_file(const NativeFileStore& store,
                                             std::string_view handle) {
    TRY(refuse_recorder_file(store, handle));
    TRY_ASSIGN(MediaFile record, stat_native_file(store, handle));
    TRY_ASSIGN(common::UniqueFd bytes, open_bytes(store, handle, O_RDWR));
    TRY_ASSIGN(std::uint64_t size, file_size(bytes.get()));
    if (size != record.byte_length)
        return fail("incomplete_file");
    TRY(flush(bytes.get()));
    record.complete = true;
    TRY(write_native_file_record(store.root(), record));
    return record;
}

common::Result<ReadChunkResult> read_native_file_chunk(const NativeFileStore& store,
                                                       std::string_view handle,
                                                       std::uint64_t offset, std::uint64_t length,
                                                       std::optional<PieceFile> into) {
    if (length == 0 || length > kMaxPieceLength)
        return fail("invalid_chunk_size");
    TRY_ASSIGN(MediaFile record, stat_native_file(store, handle));
    if (!record.complete)
        return fail("file_not_complete");
    if (offset > record.byte_length)
        return fail("invalid_file_offset");
    TRY_ASSIGN(common::UniqueFd bytes, open_bytes(store, handle, O_RDONLY));
    TRY_ASSIGN(std::uint64_t size, file_size(bytes.get()));
    if (size != record.byte_length)
        return fail("file_size_changed");
    std::uint64_t count = std::min(length, record.byte_length - offset);
    ReadChunkResult result;
    result.byte_length = count;
    result.eof = offset + count == record.byte_length;
    // A piece file that cannot be written (full, sealed) leaves the piece to go as text.
    if (into && count <= into->room && copy_range(bytes.get(), offset, into->fd, count)) {
        result.in_piece_file = true;
        return result;
    }
    // Not zeroed first: every byte is read over at once.
    auto piece = std::make_unique_for_overwrite<char[]>(count);
    TRY(read_exactly(bytes.get(), piece.get(), count, offset));
    // Room at the front for the answer's frame, which is then written around the text in place.
    result.data_base64.reserve(common::base64_encoded_length(count) + kAnswerFrameRoom);
    common::base64_encode_to(result.data_base64, std::string_view(piece.get(), count));
    return result;
}

} // namespace media_store
