/*
 * Answers the launcher's commands about apps: one reports an app's state, the other starts it.
 * Both take the app's id and manifest address from the arguments and build the same AppsContext
 * from the command context before they hand over to the app code. Their results go back as JSON.
 */
#include "appsync/app_launch.h"
#include "core/paths.h"
#include "main/command_bodies.h"
#include "main/entry_state.h"
#include "main/network_error_text.h"

namespace torvane {
namespace {

AppsContext apps_context(CommandContext& ctx) {
    return AppsContext{ctx.state.client, ctx.state.platform, apps_dir(data_root(ctx.state.platform)), ctx.shell,
                       ctx.state.log};
}

}  // namespace

Result<Json> cmd_app_state(CommandContext& ctx, const CommandArgs& args) {
    AppStatus status =
        query_app_state(apps_context(ctx), *ctx.state.running_entries, args.string("id"), args.string("manifest"));
    EntryState state;
    state.running = status.running;
    state.installed = status.installed_version.has_value();
    state.installed_version = status.installed_version;
    if (status.manifest) {
        state.latest = status.manifest->version;
        state.name = status.manifest->name;
    }
    // Both versions must be known, and they are compared as text: "1.2.0" against "1.2" counts as
    // an update.
    state.needs_update = state.installed_version && state.latest && *state.installed_version != *state.latest;
    return state.to_json();
}

Result<Json> cmd_app_play(CommandContext& ctx, const CommandArgs& args) {
    auto pid = app_play(apps_context(ctx), ctx.state.running_entries, args.string("id"), args.string("manifest"));
    // The error is put through player_error before it is returned.
    if (!pid) return player_error(std::move(pid).error(), ctx.state.endpoints);
    return Json(*pid);
}

}  // namespace torvane
