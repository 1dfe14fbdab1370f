#pragma once

#include <functional>

#include "core/endpoints.h"
#include "core/error.h"
#include "core/events.h"
#include "core/http_client.h"
#include "core/paths.h"
#include "core/platform.h"
#include "install/install_result.h"
#include "modsync/sync_mods.h"

namespace torvane {

// What a prepared game directory holds.
struct PreparedGame {
    InstallResult install;
    SyncReport pack;
    // Set when it went on without the network: "Hors ligne : installation vérifiée le …".
    std::string offline = {};
};

// The game installed (install/install_game.h) and the pack synchronised (modsync/sync_mods.h), as
// one run: after the documents that every file depends on (the version manifest, the version
// document and its asset index one after another, the Fabric profile and the pack manifest
// meanwhile), every file of the installation and of the pack goes through one batch of transfers.
// Reports, their order, failures and their texts are those of the installation followed by the
// synchronisation; `on_installed` is called once the installation is complete (after its last
// report, before the pack's first). A failure leaves what the installation and then the
// synchronisation could have left, plus at most files after it that were verified and put in
// place whole. The pack manifest's failure is reported after the installation is complete, as the
// synchronisation's error.
//
// When a document's host cannot be reached (Error::host_unavailable(), after the retries) and an
// earlier online run kept its documents (main/kept_installation.h, written by every successful
// one), the run goes on from them without the network: the kept pack manifest must still pass
// check_kept_pack, every file of the installation and of the pack is checked where it lies (a
// missing or changed file, or an unlisted jar in game/mods, refuses the start), a progress report
// and a log line say so. A failure of the version manifest or document ends the side fetches at
// once. A pack update that a killed run left half done is finished first.
//
// Holds the data root's lock (re-entrant) for the whole run. Blocks; call from a task.
Result<PreparedGame> prepare_game(const HttpClient& client, const Endpoints& endpoints, const Platform& platform,
                                  const fs::path& root, EventSink& events, const SyncOptions& options = {},
                                  const std::function<void(const InstallResult&)>& on_installed = {});

}  // namespace torvane
