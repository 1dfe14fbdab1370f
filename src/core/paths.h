#pragma once

#include <filesystem>

#include "core/error.h"
#include "core/platform.h"

namespace torvane {

namespace fs = std::filesystem;

// The fixed game version whose client jar marks the game as installed.
inline constexpr const char* GAME_VERSION = "26.1.2";

// The launcher's data root: the application-data directory joined with "TorvaneLauncher"; the
// home directory when there is no application-data directory; "." when there is no home either.
// Computed from the environment at each call.
fs::path data_root(const Platform& platform = Platform::host());

// Paths under a data root. None of them touches the disk.
fs::path config_path(const fs::path& root);
fs::path auth_path(const fs::path& root);
fs::path installed_pack_path(const fs::path& root);
fs::path runtime_dir(const fs::path& root);
fs::path apps_dir(const fs::path& root);
fs::path game_dir(const fs::path& root);
fs::path mods_dir(const fs::path& root);
fs::path versions_dir(const fs::path& root);
fs::path libraries_dir(const fs::path& root);
fs::path assets_dir(const fs::path& root);
fs::path natives_dir(const fs::path& root);
// game/versions/26.1.2/26.1.2.jar
fs::path client_jar_path(const fs::path& root);

// Creates `dir` with all missing parents (mode 0777 before the umask); an existing directory
// is success. A symbolic link to nothing on the way is named as such (the system itself would
// only say "File exists").
Result<void> make_directories(const fs::path& dir);

// Creates the root, game, game/mods, game/versions, game/libraries, game/assets and
// game/natives, in that order, with mode 0777 before the umask. Stops at the first failure.
Result<void> ensure_dirs(const fs::path& root);

// True when `relative` is a plain relative path that stays inside its base directory: not
// empty, not absolute, and no "..", "." or empty component.
bool is_confined_relative_path(std::string_view relative);

}  // namespace torvane
