#pragma once

#include <cstdint>
#include <string_view>

#include "core/download_batch.h"
#include "core/endpoints.h"
#include "core/events.h"
#include "core/http_client.h"
#include "core/paths.h"
#include "core/platform.h"

namespace torvane {

// The Fabric loader installed with GAME_VERSION (core/paths.h).
inline constexpr const char* FABRIC_LOADER_VERSION = "0.19.3";

// What every installation step needs. References are borrowed from the caller of install_game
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
};

// One progress report of the installation (phase "install").
inline void report_install(const InstallContext& ctx, uint64_t done, uint64_t total, std::string_view label) {
    emit_progress(ctx.events, "install", done, total, label);
}

}  // namespace torvane
