#include <system_error>

#include "core/paths.h"
#include "main/command_bodies.h"
#include "main/entry_state.h"
#include "modsync/fetch_pack.h"
#include "modsync/installed_pack.h"

namespace torvane {

namespace {

// Whatever can be looked up at the client jar's path counts, a directory included.
bool game_installed(const fs::path& root) {
    std::error_code ec;
    return fs::exists(client_jar_path(root), ec);
}

}  // namespace

// All game-server entries share one installation and one pack, so only "running" depends on
// the id. Every failure is folded into the record; the page always gets an answer.
Result<Json> cmd_game_state(CommandContext& ctx, const CommandArgs& args) {
    AppState& state = ctx.state;
    // One lookup under the entries' own lock, released before any file or network access.
    const bool running = state.running_entries->contains(args.string("id"));
    const fs::path root = data_root(state.platform);
    const std::optional<std::string> recorded = read_installed_pack_version(root);
    const bool jar_present = game_installed(root);
    auto pack = fetch_pack(state.client, state.endpoints, state.document_trust());

    EntryState entry;
    entry.installed = jar_present && recorded.has_value();
    // Versions are compared byte for byte: no trimming, no ordering.
    entry.needs_update = entry.installed && pack && pack->version != *recorded;
    entry.running = running;
    entry.installed_version = recorded;
    if (pack) {
        entry.latest = pack->version;
        entry.name = pack->name;
    }
    Json answer = entry.to_json();
    // The page warns before Play when the memory setting is below it.
    if (pack && pack->min_memory_mb) answer["min_memory_mb"] = *pack->min_memory_mb;
    return answer;
}

// About the pack alone: unlike game_state it does not look at the game jar, so before any
// synchronisation it answers that an update is needed.
Result<Json> cmd_check_updates(CommandContext& ctx, const CommandArgs&) {
    Pack pack = TRY(fetch_pack(ctx.state.client, ctx.state.endpoints, ctx.state.document_trust()));
    const std::optional<std::string> recorded = read_installed_pack_version(data_root(ctx.state.platform));
    Json answer = Json::object();
    answer["installed"] = recorded ? Json(*recorded) : Json(nullptr);
    answer["latest"] = pack.version;
    answer["name"] = pack.name;
    answer["needs_update"] = !recorded || *recorded != pack.version;
    return answer;
}

}  // namespace torvane
