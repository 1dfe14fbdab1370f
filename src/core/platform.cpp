/*
 * Fills in the platform presets; both are compiled on every system, and the compiler's target
 * decides only what host() returns and the Linux architecture.
 */
#include "core/platform.h"

namespace torvane {

Platform Platform::macos() {
    // Values are positional and must follow the order of Platform's fields.
    return Platform{"osx", "natives-macos", "mac", "x64", "macos", DataDir::MacApplicationSupport, LogDir::MacLibraryLogs,
                    true};
}

Platform Platform::linux() {
#if defined(__aarch64__)
    const char* arch = "aarch64";
#else
    const char* arch = "x64";
#endif
    return Platform{"linux", "natives-linux", "linux", arch, "linux", DataDir::XdgDataHome, LogDir::XdgStateHome,
                    false};
}

Platform Platform::host() {
#if defined(__APPLE__)
    return macos();
#else
    return linux();
#endif
}

}  // namespace torvane
