/*
 * Wraps an OpenSSL digest context: the constructor starts it, update feeds it chunk by chunk, and
 * hex_digest finalizes it, so call that once, last.
 */
#include "core/digest.h"

#include <openssl/evp.h>

#include <utility>

namespace torvane {

Digest::Digest(const void* algorithm) : m_ctx(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_ctx), static_cast<const EVP_MD*>(algorithm), nullptr);
}

Digest::~Digest() {
    if (m_ctx != nullptr) EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_ctx));
}

// The moved-from object keeps a null context, so its destructor frees nothing.
Digest::Digest(Digest&& other) noexcept : m_ctx(std::exchange(other.m_ctx, nullptr)) {}

void Digest::update(const void* data, size_t size) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_ctx), data, size); }

std::string Digest::hex_digest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_ctx), md, &len);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        // High half first: byte 0x0a gives "0a", two characters even for small values.
        out += hex[md[i] >> 4];
        out += hex[md[i] & 0xf];
    }
    return out;
}

}  // namespace torvane
