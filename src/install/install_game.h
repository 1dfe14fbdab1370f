#pragma once

#include "core/endpoints.h"
#include "core/events.h"
#include "core/http_client.h"
#include "core/paths.h"
#include "core/platform.h"
#include "install/install_result.h"

namespace torvane {

// Brings the game directory under `data_root` to the state needed to start GAME_VERSION with
// FABRIC_LOADER_VERSION: directories, version manifest and document, client jar, libraries,
// asset index and objects, Fabric profile and libraries, in that order, one request at a time.
// Files are fetched only when absent, verified where the documents give a digest, and appear at
// their final path only when complete. Progress goes to `events` as `progress` events of phase
// "install".
//
// Holds the data root's lock (DataRootLock, re-entrant for a caller that already holds it) for
// the whole run, so concurrent installations over one data root, in this process or another,
// take turns; stale temporaries that an interrupted run left in the install directories are
// removed first. Thread-safe. Fails with the first step's error; files written before it stay.
Result<InstallResult> install_game(const HttpClient& client, const Endpoints& endpoints, const Platform& platform,
                                   const fs::path& data_root, EventSink& events);

}  // namespace torvane
