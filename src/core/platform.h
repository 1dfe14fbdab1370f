#pragma once

#include <string>

namespace torvane {

// Every value that names the operating system. Logic takes a Platform, so tests can check the
// macOS behaviour on Linux with the macOS preset.
struct Platform {
    enum class DataDir { MacApplicationSupport, XdgDataHome };
    enum class LogDir { MacLibraryLogs, XdgStateHome };

    std::string os_name;         // in library rules: "osx", "linux"
    std::string natives_marker;  // in natives jar file names: "natives-macos", "natives-linux"
    std::string java_os;         // Java runtime API: "mac", "linux"
    std::string java_arch;       // Java runtime API: "x64", "aarch64"
    std::string app_bin_key;     // companion app manifest "bin" key: "macos", "linux"
    DataDir data_dir;
    LogDir log_dir;    // the support log's folder: ~/Library/Logs, $XDG_STATE_HOME
    bool app_bundles;  // ".app" bundles started through `open -W`

    static Platform macos();
    static Platform linux();
    // The preset of the machine the program was built for.
    static Platform host();
};

}  // namespace torvane
