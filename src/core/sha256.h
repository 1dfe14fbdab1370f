#pragma once

#include <string>
#include <string_view>

namespace torvane {

// Streaming SHA-256 (FIPS 180-4) through OpenSSL. Not copyable.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    Sha256(Sha256&&) noexcept;

    void update(const void* data, size_t size);
    // Lower-case hexadecimal digest. The object must not be updated afterwards.
    std::string hex_digest();

private:
    void* m_ctx;
};

std::string sha256_hex(std::string_view bytes);

// True for 64 hexadecimal digits (either case).
bool is_sha256_hex(std::string_view text);

}  // namespace torvane
