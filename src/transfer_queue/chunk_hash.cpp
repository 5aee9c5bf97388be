/*
 * Hashes a file block by block while counting its bytes and checking its first four.
 */
#include "transfer_queue/chunk_hash.h"

#include "common/sha256.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace transfer_queue {
namespace {

constexpr std::size_t kReadBlockBytes = 131072;

} // namespace

ChunkFileHash hash_chunk_file(int fd, std::uint64_t limit) {
    ChunkFileHash result;
    common::Sha256 sha;
    std::vector<char> block(kReadBlockBytes);
    std::string head;
    while (result.length <= limit) {
        // With a limit of 200000, a full first read of 131072 leaves 68929 to ask for, so a longer
        // file stops at 200001.
        std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(block.size(), limit + 1 - result.length));
        ssize_t got = ::read(fd, block.data(), want);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            result.read_failed = true;
            return result;
        }
        if (got == 0)
            break;
        std::string_view bytes(block.data(), static_cast<std::size_t>(got));
        // A read may return fewer than four bytes, so the head is gathered across reads.
        if (head.size() < 4)
            head.append(bytes.substr(0, 4 - head.size()));
        sha.update(bytes);
        result.length += bytes.size();
    }
    result.magic = head == "TWT1";
    auto digest = sha.hex();
    // A digest that could not be made is reported through the same flag as a failed read.
    if (!digest)
        result.read_failed = true;
    else
        result.sha256 = std::move(*digest);
    return result;
}

} // namespace transfer_queue
