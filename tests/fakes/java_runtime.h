#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/fake_server.h"

namespace torvane::fakes {

// The machine's Java home: TORVANE_TEST_JAVA_HOME, else Debian's OpenJDK 17.
std::filesystem::path system_java_home();

// The machine's Java runtime packed as the runtime API delivers one: a gzip-compressed tar with
// the top directory "jdk-test-jre" holding bin/java, lib, conf and release (symbolic links kept
// as links). Packed once per build directory and shared by the tests (and the demo).
std::filesystem::path packed_system_runtime();

// The runtime API path for an os and arch ("linux", "x64").
std::string java_runtime_api_path(const std::string& os, const std::string& arch);

// Serves `archive` (the bytes) at the runtime API path, with a Content-Length, or chunked
// without one.
void serve_java_runtime(FakeServer& server, std::string archive, const std::string& os, const std::string& arch,
                        bool chunked = false);

// Small archives for fake runtimes: make_tar_gz of fakes/app_mirror.h.

// The stand-in game: tests/fixtures/game/ArgsDump.java compiled once per build directory.
// Started with the main class STAND_IN_GAME_MAIN on its class path, it writes its whole command
// line (each argument ended by a NUL byte) to STAND_IN_GAME_OUTPUT in its working directory.
std::filesystem::path stand_in_game_classes();
inline constexpr const char* STAND_IN_GAME_MAIN = "ArgsDump";
inline constexpr const char* STAND_IN_GAME_OUTPUT = "launch-args.txt";

// Splits the stand-in game's output into its arguments.
std::vector<std::string> read_command_line(const std::filesystem::path& file);

}  // namespace torvane::fakes
