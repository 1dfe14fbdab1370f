/*
 * Feeds each chunk to both hashes and the byte count; the hex digests stay empty until finish()
 * fills them.
 */
#include "publish/file_digests.h"

namespace torvane::publish {

void FileDigests::update(std::string_view bytes) {
    m_sha1.update(bytes.data(), bytes.size());
    m_sha256.update(bytes.data(), bytes.size());
    m_size += bytes.size();
}

void FileDigests::finish() {
    m_sha1_hex = m_sha1.hex_digest();
    m_sha256_hex = m_sha256.hex_digest();
}

}  // namespace torvane::publish
