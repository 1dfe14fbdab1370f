#include "main/catalogue.h"
#include "main/command_bodies.h"
#include "main/config.h"
#include "main/config_memory.h"

namespace torvane {

Result<Json> cmd_get_config(CommandContext& ctx, const CommandArgs&) {
    return load_effective_config(data_root(ctx.state.platform)).to_json();
}

Result<Json> cmd_set_config(CommandContext& ctx, const CommandArgs& args) {
    Config config{args.u32("ramMb"), args.optional_string("javaPath"), args.string("server")};
    TRY_VOID(save_config(data_root(ctx.state.platform), config));
    return Json(nullptr);
}

Result<Json> cmd_get_servers(CommandContext& ctx, const CommandArgs&) {
    std::optional<Error> unverified;
    auto servers = fetch_servers(ctx.state.client, ctx.state.endpoints, ctx.state.document_trust(), &unverified);
    // The page says the list shown is the built-in one because the published one was refused (the
    // support log says why); emitted before the answer, so the page has it when the list comes.
    if (unverified) ctx.shell.emit(CATALOGUE_UNVERIFIED_EVENT, Json{{"message", CATALOGUE_UNVERIFIED_TEXT}});
    return servers_to_json(servers);
}

}  // namespace torvane
