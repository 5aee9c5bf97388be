/*
 * Writes a stored ZIP archive to a file descriptor and refuses writes and seeks beyond a fixed
 * limit. ZipWriter builds each header in a small byte buffer and pushes it through write_all,
 * which relies on SizeLimitedWriter for the bounded raw writes. A file's CRC and size are unknown
 * when its local header goes out, so they start as zeros and are patched by seeking back once the
 * entry ends; the descriptor must therefore be seekable. The entry list collects what finish()
 * needs for the central directory, so finish() comes last.
 */
#include "folder_transfer/zip_writer.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <limits>

namespace folder_transfer {
namespace {

constexpr std::uint16_t kVersionNeeded = 20;
constexpr std::uint16_t kVersionMadeBy = 0x0314; // Unix, format 2.0
constexpr std::uint16_t kUtf8NameFlag = 1 << 11;
// A DOS date packs years since 1980, month and day into 7, 4 and 5 bits: 0x0021 is year 0, month
// 1, day 1.
constexpr std::uint16_t kDosDate1980 = 0x0021;
// The upper 16 bits of the external attributes carry the Unix mode, file type included; readers
// take them so because the made-by field says Unix.
constexpr std::uint32_t kDirectoryAttributes = 0040755u << 16;
constexpr std::uint32_t kFileAttributes = 0100644u << 16;

common::Error size_limit() {
    return common::make_error("folder_size_limit");
}

// Reads errno, so it has to be called directly after the failed system call.
common::Error io_error() {
    return common::make_error(std::error_code(errno, std::system_category()).message());
}

class Bytes {
public:
    // Low byte first whatever the host's byte order, as ZIP requires: 0x0314 becomes 14 03.
    Bytes& u16(std::uint16_t value) {
        data_.push_back(static_cast<unsigned char>(value));
        data_.push_back(static_cast<unsigned char>(value >> 8));
        return *this;
    }
    Bytes& u32(std::uint32_t value) {
        u16(static_cast<std::uint16_t>(value));
        return u16(static_cast<std::uint16_t>(value >> 16));
    }
    Bytes& text(std::string_view value) {
        data_.insert(data_.end(), value.begin(), value.end());
        return *this;
    }
    std::span<const unsigned char> span() const { return data_; }

private:
    std::vector<unsigned char> data_;
};

// One byte outside ASCII is enough to mark the name as UTF-8. Both the local and the central
// header ask here, so their flags agree.
std::uint16_t name_flags(std::string_view name) {
    for (char c : name)
        if (static_cast<unsigned char>(c) >= 0x80)
            return kUtf8NameFlag;
    return 0;
}

} // namespace

common::Result<std::size_t>
SizeLimitedWriter::write_size_limited(std::span<const unsigned char> bytes) {
    // Testing the size first keeps the subtraction from wrapping. With limit 100 and position 90,
    // 20 bytes are refused whole since 90 > 80; nothing is written up to the limit.
    if (bytes.size() > limit_ || position_ > limit_ - bytes.size())
        return size_limit();
    ssize_t written;
    do {
        written = ::write(fd_, bytes.data(), bytes.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0)
        return io_error();
    // A write may be partial, so the position moves by what the kernel took, not by what was
    // offered.
    position_ += static_cast<std::uint64_t>(written);
    return static_cast<std::size_t>(written);
}

common::Result<std::uint64_t> SizeLimitedWriter::seek_size_limited(SeekOrigin origin,
                                                                   std::int64_t offset) {
    std::int64_t base = 0;
    if (origin == SeekOrigin::end) {
        off_t length = ::lseek(fd_, 0, SEEK_END);
        if (length < 0)
            return io_error();
        base = length;
    } else if (origin == SeekOrigin::current) {
        base = static_cast<std::int64_t>(position_);
    }
    if (origin == SeekOrigin::start && offset < 0)
        return size_limit();
    std::int64_t target;
    // The target may equal the limit but not pass it. An offset of -60 from the end of a 50 byte
    // file gives -10 and is refused like an overflow.
    if (__builtin_add_overflow(base, offset, &target) || target < 0 ||
        static_cast<std::uint64_t>(target) > limit_)
        return size_limit();
    if (::lseek(fd_, target, SEEK_SET) < 0)
        return io_error();
    position_ = static_cast<std::uint64_t>(target);
    return position_;
}

common::Result<void> ZipWriter::write_all(std::span<const unsigned char> bytes) {
    while (!bytes.empty()) {
        TRY_ASSIGN(std::size_t written, sink_.write_size_limited(bytes));
        // Without this stop a sink that takes nothing would keep the loop running forever.
        if (written == 0)
            return common::make_error("short write");
        bytes = bytes.subspan(written);
    }
    return {};
}

common::Result<void> ZipWriter::start_entry(std::string_view name, bool is_directory) {
    // The previous file must be patched first: that seeks back and returns to the end, where this
    // entry's offset is then taken.
    TRY(end_open_file());
    if (name.size() > std::numeric_limits<std::uint16_t>::max() ||
        sink_.position() > std::numeric_limits<std::uint32_t>::max())
        return size_limit();
    Entry entry{std::string(name), 0, 0, static_cast<std::uint32_t>(sink_.position()),
                is_directory};
    Bytes header;
    // CRC and both sizes are zero here. For a directory that is final; for a file end_open_file()
    // overwrites them.
    header.u32(0x04034b50)
        .u16(kVersionNeeded)
        .u16(name_flags(name))
        .u16(0)
        .u16(0)
        .u16(kDosDate1980)
        .u32(0)
        .u32(0)
        .u32(0)
        .u16(static_cast<std::uint16_t>(name.size()))
        .u16(0)
        .text(name);
    TRY(write_all(header.span()));
    // Recorded only once the header is out, because write() and end_open_file() treat the last
    // element as the open entry.
    entries_.push_back(std::move(entry));
    file_open_ = !is_directory;
    return {};
}

common::Result<void> ZipWriter::add_directory(std::string_view name) {
    return start_entry(name, true);
}

common::Result<void> ZipWriter::start_file(std::string_view name) {
    return start_entry(name, false);
}

common::Result<void> ZipWriter::write(std::span<const unsigned char> bytes) {
    if (!file_open_)
        return common::make_error("no file entry is open");
    Entry& entry = entries_.back();
    // Without ZIP64 a size field has 32 bits; comparing against the remaining room avoids a
    // wrapping sum.
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max() - entry.size)
        return size_limit();
    TRY(write_all(bytes));
    entry.crc = static_cast<std::uint32_t>(
        ::crc32(entry.crc, bytes.data(), static_cast<uInt>(bytes.size())));
    entry.size += static_cast<std::uint32_t>(bytes.size());
    return {};
}

// Fills the local header's CRC and sizes in place, then returns to the end.
common::Result<void> ZipWriter::end_open_file() {
    if (!file_open_)
        return {};
    file_open_ = false;
    const Entry& entry = entries_.back();
    std::uint64_t end = sink_.position();
    // The CRC sits 14 bytes into the local header, after the signature (4) and five 16-bit fields
    // (10). Stored data has equal compressed and uncompressed sizes, hence the size twice.
    TRY(sink_.seek_size_limited(SeekOrigin::start, entry.offset + 14));
    Bytes fields;
    fields.u32(entry.crc).u32(entry.size).u32(entry.size);
    TRY(write_all(fields.span()));
    TRY(sink_.seek_size_limited(SeekOrigin::start, static_cast<std::int64_t>(end)));
    return {};
}

common::Result<void> ZipWriter::finish() {
    TRY(end_open_file());
    // Taken after the last entry is patched, when the position is back at the end of the data.
    std::uint64_t directory_start = sink_.position();
    if (entries_.size() > std::numeric_limits<std::uint16_t>::max() ||
        directory_start > std::numeric_limits<std::uint32_t>::max())
        return size_limit();
    for (const Entry& entry : entries_) {
        Bytes header;
        header.u32(0x02014b50)
            .u16(kVersionMadeBy)
            .u16(kVersionNeeded)
            .u16(name_flags(entry.name))
            .u16(0)
            .u16(0)
            .u16(kDosDate1980)
            .u32(entry.crc)
            .u32(entry.size)
            .u32(entry.size)
            .u16(static_cast<std::uint16_t>(entry.name.size()))
            .u16(0)
            .u16(0)
            .u16(0)
            .u16(0)
            .u32(entry.is_directory ? kDirectoryAttributes : kFileAttributes)
            .u32(entry.offset)
            .text(entry.name);
        TRY(write_all(header.span()));
    }
    std::uint64_t directory_size = sink_.position() - directory_start;
    if (directory_size > std::numeric_limits<std::uint32_t>::max())
        return size_limit();
    // The count was checked against 16 bits above, so the cast loses nothing. It appears twice:
    // entries on this disk and entries in total.
    auto count = static_cast<std::uint16_t>(entries_.size());
    Bytes end;
    end.u32(0x06054b50)
        .u16(0)
        .u16(0)
        .u16(count)
        .u16(count)
        .u32(static_cast<std::uint32_t>(directory_size))
        .u32(static_cast<std::uint32_t>(directory_start))
        .u16(0);
    return write_all(end.span());
}

} // namespace folder_transfer
