#pragma once

#include <cstdint>
#include <string_view>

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
    const HttpClient& client;
    const Endpoints& endpoints;
    const Platform& platform;
    fs::path game_dir;
    EventSink& events;
};

// One progress report of the installation (phase "install").
inline void report_install(const InstallContext& ctx, uint64_t done, uint64_t total, std::string_view label) {
    emit_progress(ctx.events, "install", done, total, label);
}

}  // namespace torvane
