#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "auth/account.h"
#include "core/error.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/process.h"
#include "install/install_result.h"

namespace torvane {

// What the game is started with, besides the installation.
struct LaunchRequest {
    const InstallResult& install;
    const Account& account;
    uint32_t ram_mb;
    std::string java;     // the Java executable
    fs::path data_root;   // game, natives and assets directories are under it
    std::string address;  // the server to join
    uint16_t port;
};

// The initial heap in megabytes: half the maximum, at least 512.
uint32_t initial_heap_mb(uint32_t ram_mb);

// `arg` with every occurrence of the five identity and directory placeholders replaced, in a
// fixed order; any other "${…}" stays as it is.
std::string fill_placeholders(std::string arg, const Account& account, const fs::path& game_dir,
                              const fs::path& assets_dir);

// The Java arguments: heap sizes, native library path, class path joined with ":", main class,
// the game arguments with their placeholders filled, and the server to join at once.
std::vector<std::string> game_command_args(const LaunchRequest& request);

// Extracts the natives of the class path into the natives directory, then starts Java with
// game_command_args in the game directory, with the launcher's environment and standard
// streams, and returns without waiting. Errors: the file-system error when the natives
// directory cannot be created; "échec du lancement de Java: " + the system's description when
// the process cannot be started.
Result<Process> launch_game(const LaunchRequest& request, const Platform& platform);

}  // namespace torvane
