#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "auth/account.h"
#include "core/error.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/process.h"
#include "core/process_output.h"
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

// The garbage collector settings that follow the heap sizes: G1 with a larger young generation
// and reserve and short pauses, the set the game's own launcher gives it (README, "Mémoire du jeu").
inline constexpr const char* G1_FLAGS[] = {
    "-XX:+UnlockExperimentalVMOptions", "-XX:+UseG1GC",           "-XX:G1NewSizePercent=20",
    "-XX:G1ReservePercent=20",          "-XX:MaxGCPauseMillis=50", "-XX:G1HeapRegionSize=32M",
};

// The initial heap in megabytes: half the maximum, at least 512.
uint32_t initial_heap_mb(uint32_t ram_mb);

// `arg` with every occurrence of the five identity and directory placeholders replaced, in a
// fixed order; any other "${…}" stays as it is.
std::string fill_placeholders(std::string arg, const Account& account, const fs::path& game_dir,
                              const fs::path& assets_dir);

// The Java arguments: heap sizes, G1_FLAGS, native library path, class path joined with ":", main class,
// the game arguments with their placeholders filled, and the server to join at once.
std::vector<std::string> game_command_args(const LaunchRequest& request);

// Where the game's kept output goes: "logs" in the game directory, beside the game's own logs.
fs::path game_logs_dir(const fs::path& data_root);

// Extracts the natives of the class path into the natives directory, then starts Java with
// game_command_args in the game directory, with the launcher's environment, its standard output
// and error kept in game_logs_dir (ProcessOutput), and returns without waiting. Errors: the file-system error when the natives
// directory cannot be created; "échec du lancement de Java: " + the system's description when
// the process cannot be started.
Result<StartedProcess> launch_game(const LaunchRequest& request, const Platform& platform);

}  // namespace torvane
