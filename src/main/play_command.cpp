#include "auth/token_renewal.h"
#include "core/data_root_lock.h"
#include "core/exit_watcher.h"
#include "java/java_runtime.h"
#include "launch/launch_game.h"
#include "launch/servers_dat.h"
#include "main/catalogue.h"
#include "main/command_bodies.h"
#include "main/config.h"
#include "main/network_error_text.h"
#include "main/prepare_game.h"

namespace torvane {
namespace {

// Prepares the game directory and starts the game; the caller holds the entry in
// `running_entries` and releases it when this fails.
Result<Process> play_sequence(CommandContext& ctx, const std::string& address, uint16_t port) {
    AppState& state = ctx.state;
    const fs::path root = data_root(state.platform);
    // A token about to expire is renewed first: the game must not start with a dead one.
    Account account = TRY(account_for_play(SignInContext{state.client, state.endpoints, state.account, root}));
    const Config config = load_config(root);

    // Entries of different ids prepare the one game directory in turn (and so does a self-check
    // in another process), the page being told when this one waits; the lock is released before
    // the game starts.
    DataRootLock lock = TRY(DataRootLock::acquire(root, ctx.shell, "install"));

    // The server list is a convenience: every failure here is ignored.
    state.log.write("play: server list");
    auto entries = server_list_entries(fetch_servers(state.client, state.endpoints, state.document_trust()));
    if (!entries.empty()) (void)write_servers_dat(game_dir(root), entries);

    state.log.write("play: install");
    PreparedGame prepared = TRY(prepare_game(state.client, state.endpoints, state.platform, root, ctx.shell, {},
                                             [&](const InstallResult&) { state.log.write("play: mods"); }));
    InstallResult install = std::move(prepared.install);
    state.log.write("play: java");
    std::string java =
        TRY(ensure_java(config.java_path, state.client, ctx.shell, root, state.platform, state.endpoints));
    state.log.write("play: launch with " + java + ", " + std::to_string(config.ram_mb) + " MB");

    emit_progress(ctx.shell, "launch", 1, 1, "Lancement du jeu…");
    LaunchRequest request{install, account, config.ram_mb, java, root, address, port};
    return launch_game(request, state.platform);
}

}  // namespace

Result<Json> cmd_play(CommandContext& ctx, const CommandArgs& args) {
    const std::string id = args.string("id");
    auto& running = ctx.state.running_entries;
    if (!running->try_insert(id)) return Error("Ce serveur est déjà lancé.");
    RunningEntryGuard guard(running, id);  // released by the exit watcher once the game runs
    ctx.state.log.write("play " + id + " on " + args.string("address") + ":" + std::to_string(args.u16("port")));

    auto prepared = play_sequence(ctx, args.string("address"), args.u16("port"));
    // A transfer's failure reaches the page as a sentence for the player, the library's text below it.
    if (!prepared) return player_error(std::move(prepared).error(), ctx.state.endpoints);
    Process game = std::move(*prepared);
    uint32_t pid = TRY(watch_until_exit(std::move(game), id, ctx.shell, running, guard, "game-started", "game-exited",
                                        ctx.state.log));
    return Json(pid);
}

}  // namespace torvane
