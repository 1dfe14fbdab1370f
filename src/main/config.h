#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "core/paths.h"

namespace torvane {

// Host name of the network's main game server: the default selection of the page.
inline constexpr const char* DEFAULT_SERVER = "vexo.torvane.net";

// The player's settings, kept in "config.json" under the data root.
struct Config {
    uint32_t ram_mb = 4096;
    std::optional<std::string> java_path;
    std::string server = DEFAULT_SERVER;

    // {"ram_mb", "java_path" (null when absent), "server"}
    Json to_json() const;
    // Every key optional; unknown keys ignored; a duplicate key or a wrong type fails.
    static Result<Config> from_json(const Json& json);
};

// Reads the settings; a missing, unreadable or invalid file yields the defaults. Never fails.
Config load_config(const fs::path& root);
// As load_config, and whether the file itself gave "ram_mb" (otherwise it is the default).
struct LoadedConfig {
    Config config;
    bool ram_saved = false;
};
LoadedConfig read_config(const fs::path& root);
// Writes the settings pretty-printed, replacing the file atomically.
Result<void> save_config(const fs::path& root, const Config& config);

}  // namespace torvane
