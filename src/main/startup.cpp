#include "main/startup.h"

#include <cstdlib>

namespace torvane {

bool wants_selftest(std::span<char* const> argv) {
    for (const char* arg : argv) {
        if (arg != nullptr && std::string_view(arg) == "--selftest") return true;
    }
    return false;
}

HttpClient::Options client_options_from_env(const Log& log) {
    HttpClient::Options options;
    options.log = log;
    if (const char* text = std::getenv("TORVANE_STALL_SECONDS")) {
        char* end = nullptr;
        const long seconds = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && seconds >= 1 && seconds <= 3600) options.stall_timeout_seconds = seconds;
    }
    return options;
}

}  // namespace torvane
