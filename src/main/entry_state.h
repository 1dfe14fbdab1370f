#pragma once

#include <optional>
#include <string>

#include "core/json.h"

namespace torvane {

// What the page needs to choose its main button for one catalogue entry (a game server or a
// companion app).
struct EntryState {
    bool installed = false;
    bool needs_update = false;
    bool running = false;
    std::optional<std::string> installed_version;
    std::optional<std::string> latest;
    std::optional<std::string> name;

    // The six keys in the page's order; absent texts are null.
    Json to_json() const {
        auto text = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
        Json j = Json::object();
        j["installed"] = installed;
        j["needs_update"] = needs_update;
        j["running"] = running;
        j["installed_version"] = text(installed_version);
        j["latest"] = text(latest);
        j["name"] = text(name);
        return j;
    }
};

}  // namespace torvane
