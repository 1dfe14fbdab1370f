/*
 * Stores a pack's name and version as one small JSON object and reads back the version alone,
 * where a failure at any step gives an absent value instead of an error.
 */
#include "modsync/installed_pack.h"

#include "core/files.h"
#include "core/json.h"

namespace torvane {

Result<void> write_installed_pack(const fs::path& root, const std::string& name, const std::string& version) {
    Json record = Json::object();
    record["name"] = name;
    record["version"] = version;
    return write_file_atomic(installed_pack_path(root), dump_compact(record));
}

std::optional<std::string> read_installed_pack_version(const fs::path& root) {
    auto text = read_file(installed_pack_path(root));
    if (!text) return std::nullopt;
    auto json = parse_json(*text);
    if (!json || !json->is_object()) return std::nullopt;
    auto it = json->find("version");
    // A number is not converted: {"version":1.3} gives nullopt, as a missing key does.
    if (it == json->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace torvane
