// SHA-256 fed in pieces, so a file's hash never needs the whole of it in memory.
#pragma once

#include "common/unique_handle.h"

#include <openssl/evp.h>

#include <optional>
#include <string>
#include <string_view>

namespace common {

class Sha256 {
public:
    Sha256();
    void update(std::string_view bytes);
    // The digest as 64 lower-case hexadecimal digits; nullopt when OpenSSL failed on the way.
    std::optional<std::string> hex();

private:
    UniqueHandle<EVP_MD_CTX, EVP_MD_CTX_free> context_;
    bool ok_ = false;
};

} // namespace common
