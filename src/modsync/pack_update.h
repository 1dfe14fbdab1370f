#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/paths.h"

namespace torvane {

// A pack update is put in place all at once. Every new or changed file is downloaded and verified
// under its staged name beside its final path; only when all of them are verified are they
// renamed into place, the stale jars removed and the pack recorded. Until then the previous pack
// stays exactly as it was.
//
// The journal "pack_update.json" under the data root makes that safe against a kill:
//   {"format":"torvane-pack-update","version":1,"state":"staging"|"commit",
//    "name":…,"pack_version":…,"files":["mods/a.jar",…],"remove":["mods/old.jar",…]}
// with paths under the game directory. "staging" is written before the first staged file: a run
// killed then leaves staged files that the next one removes. "commit" is written (and flushed)
// once every file is verified, before the first rename: the next run finishes it (rolls forward).
// The journal is removed once its update is finished or undone.
struct PackUpdate {
    enum class State { Staging, Commit };
    State state = State::Staging;
    std::string name;
    std::string version;
    // Entries whose staged file replaces the file at that path.
    std::vector<std::string> files;
    // Jars of game/mods that the new pack no longer names (commit only).
    std::vector<std::string> remove;
};

fs::path pack_update_journal_path(const fs::path& root);

// ".<name>.torvane-staged" beside `final_path`: never a temporary's name, so the sweep of
// temporaries leaves it to the journal.
fs::path staged_path_for(const fs::path& final_path);

Result<void> write_pack_update(const fs::path& root, const PackUpdate& update);

// Puts a committed update in place: each staged file that is still there is renamed over its
// final path (one renamed before a kill is already in place), the stale jars are removed, the
// pack is recorded, and the journal goes. Doing it twice does no harm.
Result<void> apply_pack_update(const fs::path& root, const PackUpdate& update);

// Removes the staged files of an update that did not reach its commit, and the journal.
void undo_pack_update(const fs::path& root, const PackUpdate& update);

// What a killed run left: a committed update is finished, a staging one undone. Nothing to do
// without a journal; an unreadable journal is removed (it was cut before its commit: writes are
// whole). REQUIRES: the caller holds the data-root lock.
Result<void> finish_interrupted_pack_update(const fs::path& root);

}  // namespace torvane
