// The hash of a chunk's data file read in blocks, so checking a chunk never holds the whole of it
// in memory.
#pragma once

#include <cstdint>
#include <string>

namespace transfer_queue {

struct ChunkFileHash {
    bool read_failed = false;
    // Bytes read from the file's current offset: at most `limit` + 1, so growth shows.
    std::uint64_t length = 0;
    bool magic = false; // the first four bytes are the envelope magic "TWT1"
    std::string sha256; // of the bytes read, when nothing failed
};

ChunkFileHash hash_chunk_file(int fd, std::uint64_t limit);

} // namespace transfer_queue
