// A stored (uncompressed) ZIP writer with one fixed layout, so the archive's length is known
// before a byte is written: no extra fields, no ZIP64, no comments, no data descriptors, every
// entry dated 1980-01-01 00:00:00 with Unix modes.
#pragma once

#include "common/result.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace folder_transfer {

enum class SeekOrigin { start, end, current };

// The sink under the ZIP writer: refuses any write or seek past `limit`.
class SizeLimitedWriter {
public:
    SizeLimitedWriter(int fd, std::uint64_t limit) : fd_(fd), limit_(limit) {}

    // Errors are I/O texts; past the limit the text is "folder_size_limit".
    common::Result<std::size_t> write_size_limited(std::span<const unsigned char> bytes);
    common::Result<std::uint64_t> seek_size_limited(SeekOrigin origin, std::int64_t offset);
    std::uint64_t position() const { return position_; }

private:
    int fd_;
    std::uint64_t position_ = 0;
    std::uint64_t limit_;
};

class ZipWriter {
public:
    explicit ZipWriter(SizeLimitedWriter& sink) : sink_(sink) {}

    common::Result<void> add_directory(std::string_view name);
    common::Result<void> start_file(std::string_view name);
    common::Result<void> write(std::span<const unsigned char> bytes);
    // Central directory and end record; ends the entry still open.
    common::Result<void> finish();

private:
    struct Entry {
        std::string name;
        std::uint32_t crc = 0;
        std::uint32_t size = 0;
        std::uint32_t offset = 0;
        bool is_directory = false;
    };

    common::Result<void> write_all(std::span<const unsigned char> bytes);
    common::Result<void> start_entry(std::string_view name, bool is_directory);
    common::Result<void> end_open_file();

    SizeLimitedWriter& sink_;
    std::vector<Entry> entries_;
    bool file_open_ = false;
};

} // namespace folder_transfer
