#include "core/sha1.h"

#include "core/files.h"

#include <openssl/evp.h>

namespace torvane {

Sha1::Sha1() : Digest(EVP_sha1()) {}

std::string sha1_hex(std::string_view bytes) {
    Sha1 h;
    h.update(bytes.data(), bytes.size());
    return h.hex_digest();
}

Result<std::string> sha1_file(const fs::path& path) {
    Sha1 h;
    TRY_VOID(read_file_blocks(path, [&](std::string_view b) { h.update(b.data(), b.size()); }));
    return h.hex_digest();
}

bool digest_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace torvane
