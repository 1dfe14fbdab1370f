/*
 * Builds the game's arguments as pairs of flag and value, in which only the asset index id comes
 * from the caller and "${…}" entries stay unfilled.
 */
#include "install/install_result.h"

namespace torvane {

std::vector<std::string> game_arguments(std::string_view asset_index_id) {
    return {"--username",    "${auth_player_name}", "--version",     GAME_VERSION,
            "--gameDir",     "${game_directory}",   "--assetsDir",   "${assets_root}",
            "--assetIndex",  std::string(asset_index_id), "--uuid",  "${auth_uuid}",
            "--accessToken", "${auth_access_token}", "--userType",   "msa",
            "--versionType", "release"};
}

}  // namespace torvane
