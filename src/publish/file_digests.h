#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/sha1.h"
#include "core/sha256.h"

namespace torvane::publish {

// The SHA-1, SHA-256 and size of one stream of bytes, as a pack entry announces them. Not copyable.
class FileDigests {
public:
    FileDigests() = default;
    FileDigests(const FileDigests&) = delete;
    FileDigests& operator=(const FileDigests&) = delete;

    void update(std::string_view bytes);
    // Ends the stream; lower-case hexadecimal. Call once.
    void finish();

    const std::string& sha1() const { return m_sha1_hex; }
    const std::string& sha256() const { return m_sha256_hex; }
    uint64_t size() const { return m_size; }

private:
    Sha1 m_sha1;
    Sha256 m_sha256;
    uint64_t m_size = 0;
    std::string m_sha1_hex;
    std::string m_sha256_hex;
};

}  // namespace torvane::publish
