#pragma once

#include <span>
#include <string_view>

namespace torvane {

// True when one argument (the program path included) is exactly "--selftest".
bool wants_selftest(std::span<char* const> argv);

}  // namespace torvane
