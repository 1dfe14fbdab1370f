/*
 * Turns an installation and an account into a running Java process. launch_game prepares the
 * natives directory and unpacks the libraries into it before it spawns Java, because the command
 * line built by game_command_args points the JVM at that directory. The functions share no state;
 * apart from launch_game they only compute strings and paths, so the command line can be checked
 * without starting a process.
 */
#include "launch/launch_game.h"

#include <algorithm>

#include "launch/natives.h"

namespace torvane {
namespace {

void replace_all(std::string& s, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a value that contains its own placeholder is
    // not expanded again and the loop ends.
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
        s.replace(pos, from.size(), to);
    }
}

}  // namespace

uint32_t initial_heap_mb(uint32_t ram_mb) { return std::max<uint32_t>(ram_mb / 2, 512); }

std::string fill_placeholders(std::string arg, const Account& account, const fs::path& game_dir,
                              const fs::path& assets_dir) {
    replace_all(arg, "${auth_player_name}", account.name);
    replace_all(arg, "${auth_uuid}", account.uuid);
    replace_all(arg, "${auth_access_token}", account.access_token);
    replace_all(arg, "${game_directory}", game_dir.string());
    replace_all(arg, "${assets_root}", assets_dir.string());
    return arg;
}

std::vector<std::string> game_command_args(const LaunchRequest& request) {
    const InstallResult& install = request.install;
    // The game runs in the game directory: relative paths (a data root of ".") are made
    // absolute first, so they still name the same files there. Absolute ones stay as they are.
    const fs::path root = fs::absolute(request.data_root);
    std::string classpath;
    for (const auto& jar : install.classpath) {
        // The separator goes in front of each jar but the first: an empty class path element would
        // mean the current directory to Java.
        if (!classpath.empty()) classpath += ':';
        classpath += fs::absolute(jar).string();
    }
    std::vector<std::string> args = {
        "-Xmx" + std::to_string(request.ram_mb) + "M",
        "-Xms" + std::to_string(initial_heap_mb(request.ram_mb)) + "M",
    };
    args.insert(args.end(), std::begin(G1_FLAGS), std::end(G1_FLAGS));
    // The order matters: Java takes what precedes the main class as its own options and hands what
    // follows it to the game.
    args.insert(args.end(), {"-Djava.library.path=" + natives_dir(root).string(), "-cp", classpath, install.main_class});
    const fs::path game = game_dir(root);
    const fs::path assets = assets_dir(root);
    for (const auto& arg : install.game_args) {
        args.push_back(fill_placeholders(arg, request.account, game, assets));
    }
    args.push_back("--quickPlayMultiplayer");
    args.push_back(request.address + ":" + std::to_string(request.port));
    return args;
}

fs::path game_logs_dir(const fs::path& data_root) { return game_dir(data_root) / "logs"; }

Result<StartedProcess> launch_game(const LaunchRequest& request, const Platform& platform) {
    const fs::path natives = natives_dir(request.data_root);
    std::error_code ec;
    // An existing directory is no error here, so later launches pass through as well.
    fs::create_directories(natives, ec);
    if (ec) return Error::from_errc("create directory", natives.string(), ec);
    // Nothing is returned: a library that could not be unpacked does not stop the launch.
    extract_natives(request.install.classpath, natives, platform.natives_marker);

    auto started = spawn_with_output(request.java, game_command_args(request), {.cwd = game_dir(request.data_root)},
                                     game_logs_dir(request.data_root));
    if (!started) return Error("échec du lancement de Java: " + started.error().message);
    return std::move(*started);
}

}  // namespace torvane
