#pragma once

#include <string>
#include <string_view>

#include "core/digest.h"

namespace torvane {

// Streaming SHA-256 (FIPS 180-4).
class Sha256 : public Digest {
public:
    Sha256();
};

std::string sha256_hex(std::string_view bytes);

// True for 64 hexadecimal digits (either case).
bool is_sha256_hex(std::string_view text);

}  // namespace torvane
