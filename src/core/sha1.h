#pragma once

#include <string>
#include <string_view>

#include "core/digest.h"
#include "core/error.h"
#include "core/paths.h"

namespace torvane {

// Streaming SHA-1 (FIPS 180-4).
class Sha1 : public Digest {
public:
    Sha1();
};

std::string sha1_hex(std::string_view bytes);
// Reads the file in blocks.
Result<std::string> sha1_file(const fs::path& path);

// Case-insensitive comparison of two hexadecimal digests.
bool digest_equal(std::string_view a, std::string_view b);

}  // namespace torvane
