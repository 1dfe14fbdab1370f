#pragma once

#include <string>

namespace torvane::fakes {

// A jar holding the stand-in game under the main class the installation yields
// (net.fabricmc.loader.impl.launch.knot.KnotClient, tests/fixtures/game): serve it as the client
// jar (GameMirror::set_content(GameMirror::CLIENT_JAR, …)) and a play starts it for real. It
// writes its command line to "launch-args.txt" in the game directory (read it with
// read_command_line), prints the file TORVANE_STAND_IN_LOG names (a game's log of the test's
// choosing), stays alive TORVANE_STAND_IN_SECONDS seconds, then exits with the status
// TORVANE_STAND_IN_EXIT_CODE (0 when unset). Built once per build
// directory with the machine's javac and jar.
std::string stand_in_game_jar();

}  // namespace torvane::fakes
