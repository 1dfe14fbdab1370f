#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/paths.h"

namespace torvane {

// Streaming SHA-1 (FIPS 180-4). Not copyable.
class Sha1 {
public:
    Sha1();
    ~Sha1();
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;
    Sha1(Sha1&&) noexcept;

    void update(const void* data, size_t size);
    // Lower-case hexadecimal digest. The object must not be updated afterwards.
    std::string hex_digest();

private:
    void* m_ctx;
};

std::string sha1_hex(std::string_view bytes);
// Reads the file in blocks.
Result<std::string> sha1_file(const fs::path& path);

// Case-insensitive comparison of two hexadecimal digests.
bool digest_equal(std::string_view a, std::string_view b);

}  // namespace torvane
