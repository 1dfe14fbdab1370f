#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/http_client.h"
#include "core/log.h"

namespace torvane {

// What the command line asks for. The program path and unknown arguments are ignored.
enum class StartMode {
    Window,    // no switch: the launcher window
    Selftest,  // "--selftest" anywhere (before any other switch): the headless self-check
    Help,      // "--help": the usage, no display needed
    Version,   // "--version": "Torvane Launcher <version>", no display needed
};

// The mode of `argv` (the program path included). Switches are exact, case-sensitive words:
// "--selftest=1" or "--Version" are ignored like any unknown argument.
StartMode start_mode(std::span<char* const> argv);

// The line printed by --version, with its line feed: " (unsigned)" after the version in a build
// that pins no key, "(test build: keys of TORVANE_TRUSTED_KEYS enforced)" in place of it when a
// build with the tests takes its keys from that variable.
std::string version_text();
// The short French usage printed by --help.
std::string help_text();

// The HTTP client's options: the defaults, except a stall limit given in whole seconds (1 to
// 3600) by TORVANE_STALL_SECONDS, so tests of a server that stops sending or trickles end
// quickly; transfers are logged to `log`.
HttpClient::Options client_options_from_env(const Log& log);

}  // namespace torvane
