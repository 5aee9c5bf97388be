#include "transfer_queue/chunk_hash.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace transfer_queue {
namespace {

constexpr std::size_t kReadBlockBytes = 131072;

} // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (context_)
        ok_ = EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1;
}

void Sha256::update(std::string_view bytes) {
    ok_ = ok_ && EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) == 1;
}

std::optional<std::string> Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok_ || EVP_DigestFinal_ex(context_.get(), digest, &length) != 1)
        return std::nullopt;
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 15];
    }
    return text;
}

ChunkFileHash hash_chunk_file(int fd, std::uint64_t limit) {
    ChunkFileHash result;
    Sha256 sha;
    std::vector<char> block(kReadBlockBytes);
    std::string head;
    while (result.length <= limit) {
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
        if (head.size() < 4)
            head.append(bytes.substr(0, 4 - head.size()));
        sha.update(bytes);
        result.length += bytes.size();
    }
    result.magic = head == "TWT1";
    auto digest = sha.hex();
    if (!digest)
        result.read_failed = true;
    else
        result.sha256 = std::move(*digest);
    return result;
}

} // namespace transfer_queue
