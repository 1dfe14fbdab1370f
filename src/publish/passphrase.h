#pragma once

#include <string>

#include "core/error.h"

namespace torvane::publish {

// The variable that gives the passphrase of the secret key to every command that opens it, for
// scripts and CI; without it the passphrase is read from the terminal.
inline constexpr const char* PASSPHRASE_VARIABLE = "TORVANE_PUBLISH_PASSPHRASE";

// The passphrase: the variable's value when set, else one line read from the controlling terminal
// (/dev/tty) with echo off, after `prompt`. `confirm` asks a second time and fails unless both
// agree (a new key). Errors: no terminal and no variable, an empty passphrase.
Result<std::string> read_passphrase(const std::string& prompt, bool confirm);

}  // namespace torvane::publish
