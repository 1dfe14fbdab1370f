#pragma once

#include <cstddef>
#include <string>

namespace torvane {

// A streaming digest through OpenSSL; Sha1 and Sha256 name the algorithm. Not copyable.
class Digest {
public:
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    Digest(Digest&&) noexcept;

    void update(const void* data, size_t size);
    // Lower-case hexadecimal digest. The object must not be updated afterwards.
    std::string hex_digest();

protected:
    // `algorithm`: an OpenSSL EVP_MD.
    explicit Digest(const void* algorithm);

private:
    void* m_ctx;
};

}  // namespace torvane
