/*
 * Keeps the launcher's settings as a JSON file under the data root; reading falls back to the
 * defaults on any failure, while saving reports its write error.
 */
#include "main/config.h"

#include "core/files.h"

namespace torvane {

Json Config::to_json() const {
    Json j = Json::object();
    j["ram_mb"] = ram_mb;
    j["java_path"] = java_path ? Json(*java_path) : Json(nullptr);
    j["server"] = server;
    return j;
}

Result<Config> Config::from_json(const Json& json) {
    auto obj = TRY(JsonObject::from(json, "a settings object"));
    Config c;
    c.ram_mb = TRY(obj.u32_or("ram_mb", c.ram_mb));
    c.java_path = TRY(obj.nullable_string("java_path"));
    c.server = TRY(obj.string_or("server", c.server));
    return c;
}

LoadedConfig read_config(const fs::path& root) {
    auto text = read_file(config_path(root));
    if (!text) return {};
    auto json = parse_json(*text);
    if (!json) return {};
    // One bad field discards the whole file, its valid settings included.
    auto config = Config::from_json(*json);
    if (!config) return {};
    // Tells a memory size written in the file from the default: {"server":"s"} gives the default
    // ram_mb and false.
    return {*config, json->contains("ram_mb")};
}

Config load_config(const fs::path& root) { return read_config(root).config; }

Result<void> save_config(const fs::path& root, const Config& config) {
    (void)ensure_dirs(root);
    return write_file_atomic(config_path(root), dump_pretty(config.to_json()), {.flush = true});
}

}  // namespace torvane
