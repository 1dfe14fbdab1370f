#include "core/sha1.h"

#include "core/files.h"

#include <openssl/evp.h>

#include <utility>

namespace torvane {

Sha1::Sha1() : m_ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_ctx), EVP_sha1(), nullptr); }

Sha1::~Sha1() {
    if (m_ctx != nullptr) EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_ctx));
}

Sha1::Sha1(Sha1&& other) noexcept : m_ctx(std::exchange(other.m_ctx, nullptr)) {}

void Sha1::update(const void* data, size_t size) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_ctx), data, size); }

std::string Sha1::hex_digest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_ctx), md, &len);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 0xf];
    }
    return out;
}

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
