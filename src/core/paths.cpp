/*
 * Derives the launcher's on-disk layout from one root and creates it. data_root picks the root
 * from the environment, and the path functions append fixed names to whatever root they are given,
 * the game's own folders through game_dir. ensure_dirs feeds those paths to make_directories,
 * which turns a failed creation into an Error and asks dangling_link for a clearer text when the
 * system reports an existing file. is_confined_relative_path judges text alone and does not look
 * at the disk.
 */
#include "core/paths.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace torvane {

fs::path data_root(const Platform& platform) {
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset; joining onto it would give a relative path such as
    // ".local/share".
    bool has_home = home != nullptr && *home != '\0';
    fs::path app_data;
    if (platform.data_dir == Platform::DataDir::XdgDataHome) {
        const char* xdg = std::getenv("XDG_DATA_HOME");
        // Only an absolute XDG_DATA_HOME is used; an empty or relative one falls back to HOME.
        if (xdg != nullptr && *xdg == '/') {
            app_data = xdg;
        } else if (has_home) {
            app_data = fs::path(home) / ".local" / "share";
        }
    } else if (has_home) {
        app_data = fs::path(home) / "Library" / "Application Support";
    }
    if (!app_data.empty()) return app_data / "TorvaneLauncher";
    if (has_home) return fs::path(home);
    return fs::path(".");
}

fs::path config_path(const fs::path& root) { return root / "config.json"; }
fs::path auth_path(const fs::path& root) { return root / "auth.json"; }
fs::path installed_pack_path(const fs::path& root) { return root / "installed_pack.json"; }
fs::path runtime_dir(const fs::path& root) { return root / "runtime"; }
fs::path apps_dir(const fs::path& root) { return root / "apps"; }
fs::path game_dir(const fs::path& root) { return root / "game"; }
fs::path mods_dir(const fs::path& root) { return game_dir(root) / "mods"; }
fs::path versions_dir(const fs::path& root) { return game_dir(root) / "versions"; }
fs::path libraries_dir(const fs::path& root) { return game_dir(root) / "libraries"; }
fs::path assets_dir(const fs::path& root) { return game_dir(root) / "assets"; }
fs::path natives_dir(const fs::path& root) { return game_dir(root) / "natives"; }

fs::path client_jar_path(const fs::path& root) {
    return versions_dir(root) / GAME_VERSION / (std::string(GAME_VERSION) + ".jar");
}

namespace {

// The first component of `dir` that is a symbolic link to nothing: mkdir then fails with
// EEXIST, which tells the player nothing.
std::optional<std::string> dangling_link(const fs::path& dir) {
    fs::path walked;
    for (const fs::path& part : dir) {
        walked /= part;
        std::error_code ec;
        const fs::file_status own = fs::symlink_status(walked, ec);
        // symlink_status does not follow links, so a dangling link still exists here. A component
        // that is missing altogether ends the walk, since nothing can stand below it.
        if (ec || !fs::exists(own)) return std::nullopt;
        if (fs::is_symlink(own) && !fs::exists(fs::status(walked, ec))) {
            return walked.string() + " is a symbolic link to " + fs::read_symlink(walked, ec).string() +
                   ", which does not exist";
        }
    }
    return std::nullopt;
}

}  // namespace

Result<void> make_directories(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec) return ok();
    if (ec == std::errc::file_exists) {
        if (auto in_the_way = dangling_link(dir)) return Error("create directory " + dir.string() + ": " + *in_the_way);
    }
    return Error::from_errc("create directory", dir.string(), ec);
}

Result<void> ensure_dirs(const fs::path& root) {
    // make_directories creates missing parents itself, so this order only decides which failure is
    // reported.
    for (const fs::path& dir : {root, game_dir(root), mods_dir(root), versions_dir(root), libraries_dir(root),
                                assets_dir(root), natives_dir(root)}) {
        TRY_VOID(make_directories(dir));
    }
    return ok();
}

bool is_confined_relative_path(std::string_view relative) {
    // C file calls stop at a NUL, so the path opened could differ from the one checked.
    if (relative.empty() || relative.front() == '/' || relative.find('\0') != std::string_view::npos) return false;
    size_t start = 0;
    // The bound is <= so that a trailing slash yields one last empty part: for "a/" start becomes
    // 2, the size, and the empty part is refused. For "a" start becomes 2, past the size of 1, and
    // the loop ends.
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        std::string_view part = relative.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace torvane
