#include "main/startup.h"

namespace torvane {

bool wants_selftest(std::span<char* const> argv) {
    for (const char* arg : argv) {
        if (arg != nullptr && std::string_view(arg) == "--selftest") return true;
    }
    return false;
}

}  // namespace torvane
