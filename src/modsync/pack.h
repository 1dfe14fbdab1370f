#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "modsync/mod.h"
#include "trust/signed_document.h"

namespace torvane {

// The published pack manifest: every file the game directory must hold, in synchronisation order.
struct Pack {
    std::string name;
    std::string version;
    std::vector<Mod> mods;
    // The heap the pack needs, in megabytes, when it says (the page warns below it).
    std::optional<uint32_t> min_memory_mb;
    // Set by fetch_pack when the manifest was verified by its signature.
    std::optional<SignedBy> signed_by;
    // The manifest's bytes as fetch_pack received them (what a signature covers).
    std::string bytes;

    // Every key optional ("name" and "version" default to "", "mods" to no entry); other keys
    // ignored. A wrong type anywhere, or an undecodable entry, fails the whole document.
    static Result<Pack> from_json(const Json& json);
};

}  // namespace torvane
