#include "publish/file_digests.h"

#include <openssl/evp.h>

namespace torvane::publish {

FileDigests::FileDigests() : m_sha256(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(m_sha256), EVP_sha256(), nullptr);
}

FileDigests::~FileDigests() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(m_sha256)); }

void FileDigests::update(std::string_view bytes) {
    m_sha1.update(bytes.data(), bytes.size());
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(m_sha256), bytes.data(), bytes.size());
    m_size += bytes.size();
}

void FileDigests::finish() {
    m_sha1_hex = m_sha1.hex_digest();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(m_sha256), md, &len);
    static const char* hex = "0123456789abcdef";
    for (unsigned i = 0; i < len; ++i) {
        m_sha256_hex += hex[md[i] >> 4];
        m_sha256_hex += hex[md[i] & 0xf];
    }
}

}  // namespace torvane::publish
