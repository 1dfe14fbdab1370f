#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "modsync/mod.h"

namespace torvane {

// The published pack manifest: every file the game directory must hold, in synchronisation order.
struct Pack {
    std::string name;
    std::string version;
    std::vector<Mod> mods;

    // Every key optional ("name" and "version" default to "", "mods" to no entry); other keys
    // ignored. A wrong type anywhere, or an undecodable entry, fails the whole document.
    static Result<Pack> from_json(const Json& json);
};

}  // namespace torvane
