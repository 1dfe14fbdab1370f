#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/paths.h"

namespace torvane {

// What a complete installation hands to the launch of the game.
struct InstallResult {
    std::string main_class;
    // The client jar, the vanilla libraries in document order, then the Fabric libraries in
    // profile order; a jar listed twice stands twice.
    std::vector<fs::path> classpath;
    fs::path client_jar;  // versions/26.1.2/26.1.2.jar under the game directory
    std::string asset_index_id;
    // The 18 game arguments; "${…}" entries are filled in by the launch.
    std::vector<std::string> game_args;
};

// The fixed game arguments for GAME_VERSION and `asset_index_id`.
std::vector<std::string> game_arguments(std::string_view asset_index_id);

}  // namespace torvane
