/*
 * Runs a node script that writes its reading of the file as JSON into a temporary directory, then
 * parses that; a failed run or unparsable output gives nullopt.
 */
#include "fakes/servers_dat_reader.h"

#include "core/process.h"
#include "fakes/test_env.h"

namespace torvane::fakes {

std::optional<Json> read_servers_dat(const std::filesystem::path& file) {
    TempDir tmp;
    const std::string script = std::string(TORVANE_SOURCE_DIR) + "/tests/fixtures/game/read_servers_dat.js";
    auto status = run_quietly("node", {script, file.string(), (tmp / "out.json").string()});
    if (!status || !status->success()) return std::nullopt;
    auto read = parse_json(read_text(tmp / "out.json"));
    if (!read) return std::nullopt;
    return *read;
}

}  // namespace torvane::fakes
