/*
 * Turns a parsed manifest into a Pack, giving up at the first value that does not decode, so a
 * partly filled Pack is never returned.
 */
#include "modsync/pack.h"

namespace torvane {

Result<Pack> Pack::from_json(const Json& json) {
    auto obj = TRY(JsonObject::from(json, "a pack manifest"));
    Pack p;
    p.name = TRY(obj.string_or("name", ""));
    p.version = TRY(obj.string_or("version", ""));
    // Testing for the key first keeps "absent" distinct from a published 0.
    if (obj.has("min_memory_mb")) p.min_memory_mb = TRY(obj.u32_or("min_memory_mb", 0));
    if (obj.has("mods")) {
        const Json* list = TRY(obj.array("mods"));
        p.mods.reserve(list->size());
        for (const Json& entry : *list) p.mods.push_back(TRY(Mod::from_json(entry)));
    }
    return p;
}

}  // namespace torvane
