/*
 * Wraps OpenSSL's digest calls and writes the result as hexadecimal. One flag carries a failure at
 * any step through to the final answer, so callers need to check only that.
 */
#include "common/sha256.h"

namespace common {

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    // Without a context the flag stays false, and later calls never touch the null pointer.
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

} // namespace common
