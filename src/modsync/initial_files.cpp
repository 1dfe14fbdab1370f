/*
 * Saves a set of paths as one JSON document and loads it back, the reader accepting only the
 * format name and version that the writer puts in, so the two functions must change together.
 */
#include "modsync/initial_files.h"

#include "core/files.h"
#include "core/json.h"

namespace torvane {

namespace {
constexpr std::string_view FORMAT = "torvane-initial-files";
}

fs::path initial_files_path(const fs::path& root) { return root / "initial_files.json"; }

std::set<std::string> read_initial_files(const fs::path& root) {
    auto text = read_file(initial_files_path(root));
    if (!text) return {};
    auto json = parse_json(*text);
    if (!json) return {};
    auto doc = JsonObject::from(*json, "initial_files.json");
    if (!doc) return {};
    auto format = doc->string("format");
    auto version = doc->u32_or("version", 0);
    auto files = doc->array("files");
    // An absent version reads as 0 and so fails the test against 1.
    if (!format || *format != FORMAT || !version || *version != 1 || !files) return {};
    std::set<std::string> out;
    for (const Json& file : **files) {
        // An element that is not a string is skipped and the others are kept: ["a",3,"b"] yields a
        // and b.
        if (file.is_string()) out.insert(file.get<std::string>());
    }
    return out;
}

Result<void> write_initial_files(const fs::path& root, const std::set<std::string>& files) {
    Json doc = Json::object();
    doc["format"] = FORMAT;
    doc["version"] = 1;
    doc["files"] = files;
    return write_file_atomic(initial_files_path(root), dump_compact(doc));
}

}  // namespace torvane
