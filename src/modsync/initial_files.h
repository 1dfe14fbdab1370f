#pragma once

#include <set>
#include <string>

#include "core/error.h"
#include "core/paths.h"

namespace torvane {

// The pack's initial entries that have become the player's files, "initial_files.json" under the
// data root:
//   {"format":"torvane-initial-files","version":1,"files":["options.txt","mods/extra.jar",…]}
// with paths under the game directory. An initial entry is the player's once written, so a later
// pack that no longer lists it must not remove its jar as stale: a path stays here after the pack
// drops it, until its file is gone or a pack lists the path again without the mark.
//
// Written whole by the synchronisation (which holds the data-root lock) before it removes
// anything. A missing, unreadable or foreign file reads as empty: the jar of an initial entry that
// the pack has since dropped may then go as stale, as it did before entries could be initial.
fs::path initial_files_path(const fs::path& root);

std::set<std::string> read_initial_files(const fs::path& root);

Result<void> write_initial_files(const fs::path& root, const std::set<std::string>& files);

}  // namespace torvane
