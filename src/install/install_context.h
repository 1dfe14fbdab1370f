#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/download.h"
#include "core/download_batch.h"
#include "core/endpoints.h"
#include "core/events.h"
#include "core/http_client.h"
#include "core/paths.h"
#include "core/platform.h"

namespace torvane {

// The Fabric loader installed with GAME_VERSION (core/paths.h).
inline constexpr const char* FABRIC_LOADER_VERSION = "0.19.3";

// What every installation step needs. References are borrowed from the caller of GameInstall
// for the duration of the installation.
struct InstallContext {
    InstallContext(const HttpClient& client_, const Endpoints& endpoints_, const Platform& platform_, fs::path game_dir_,
                   EventSink& events_, size_t max_transfers_ = default_max_transfers())
        : client(client_), endpoints(endpoints_), platform(platform_), game_dir(std::move(game_dir_)), events(events_),
          max_transfers(max_transfers_) {}

    const HttpClient& client;
    const Endpoints& endpoints;
    const Platform& platform;
    fs::path game_dir;
    EventSink& events;
    // Transfers in flight at once for the libraries, the assets and the Fabric libraries.
    size_t max_transfers;
    // When set, told of every file of the installation before it is fetched or found present
    // (with what its document says of it); an error fails that file's step, and for a missing
    // file ok() lets it be fetched. A start without the network checks the files here.
    std::function<Result<void>(const fs::path& file, const DownloadCheck& check, bool present)> on_file = {};
};

// One progress report of the installation (phase "install").
inline void report_install(const InstallContext& ctx, uint64_t done, uint64_t total, std::string_view label) {
    emit_progress(ctx.events, "install", done, total, label);
}

}  // namespace torvane
