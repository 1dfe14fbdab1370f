// Kept apart from the rest of the trust code and built without the core's other headers, so a
// test can build it a second time the way a build without the tests does.
#include <cstdlib>
#include <optional>
#include <string>

namespace torvane {

std::optional<std::string> extra_trusted_keys_file() {
#ifdef TORVANE_TRUSTED_KEYS_FROM_ENV
    // Only a build with the tests reads this: the tests and the demonstration network sign with
    // keys made at run time. A player's build trusts what was pinned at its build and nothing else.
    if (const char* file = std::getenv("TORVANE_TRUSTED_KEYS"); file != nullptr && *file != '\0') return std::string(file);
#endif
    return std::nullopt;
}

}  // namespace torvane
