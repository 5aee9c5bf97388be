// SHA-256 fed in pieces, and the hash of a chunk's data file read in blocks, so checking a chunk
// never holds the whole of it in memory.
#pragma once

#include "common/unique_handle.h"

#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace transfer_queue {

class Sha256 {
public:
    Sha256();
    void update(std::string_view bytes);
    // The digest as 64 lower-case hexadecimal digits; nullopt when OpenSSL failed on the way.
    std::optional<std::string> hex();

private:
    common::UniqueHandle<EVP_MD_CTX, EVP_MD_CTX_free> context_;
    bool ok_ = false;
};

struct ChunkFileHash {
    bool read_failed = false;
    // Bytes read from the file's current offset: at most `limit` + 1, so growth shows.
    std::uint64_t length = 0;
    bool magic = false; // the first four bytes are the envelope magic "TWT1"
    std::string sha256; // of the bytes read, when nothing failed
};

ChunkFileHash hash_chunk_file(int fd, std::uint64_t limit);

} // namespace transfer_queue
