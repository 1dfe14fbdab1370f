#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace torvane {

// `bytes` as UTF-8 text: every ill-formed sequence (the longest prefix of a valid sequence, or
// else one byte) becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The first `count` Unicode scalar values of valid UTF-8 `text` (all of it when shorter).
std::string_view first_scalars(std::string_view text, size_t count);

}  // namespace torvane
