#pragma once

namespace torvane {

// The headless check: installs the game and synchronises the pack with a client of its own,
// prints a report, and returns the exit status (0 success, 1 failure).
int run_selftest();

}  // namespace torvane
