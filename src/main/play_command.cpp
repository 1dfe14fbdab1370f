#include "auth/token_renewal.h"
#include "core/data_root_lock.h"
#include "core/exit_watcher.h"
#include "java/java_runtime.h"
#include "launch/launch_game.h"
#include "launch/servers_dat.h"
#include "main/catalogue.h"
#include "main/command_bodies.h"
#include "main/config.h"
#include "main/config_memory.h"
#include "main/crash_actions.h"
#include "main/network_error_text.h"
#include "main/prepare_game.h"

namespace torvane {
namespace {

// A started game and what its crash report tells about this start.
struct StartedGame {
    StartedProcess started;
    StartRecord record;
    EffectiveConfig settings;
};

// Prepares the game directory and starts the game; the caller holds the entry in
// `running_entries` and releases it when this fails.
Result<StartedGame> play_sequence(CommandContext& ctx, const std::string& address, uint16_t port, StartRecord record) {
    AppState& state = ctx.state;
    const fs::path root = data_root(state.platform);
    // A token about to expire is renewed first: the game must not start with a dead one.
    Account account = TRY(account_for_play(SignInContext{state.client, state.endpoints, state.account, root}));
    // The heap follows the machine: a value saved for a bigger one is brought down.
    const EffectiveConfig settings = load_effective_config(root);
    const Config& config = settings.config;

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
    std::string memory_line = "play: launch with " + java + ", heap " + std::to_string(config.ram_mb) +
                              " MB, machine " + std::to_string(settings.memory.machine_mb) + " MB";
    if (settings.memory.saved_mb) memory_line += " (saved " + std::to_string(*settings.memory.saved_mb) + " MB)";
    state.log.write(memory_line);

    emit_progress(ctx.shell, "launch", 1, 1, "Lancement du jeu…");
    LaunchRequest request{install, account, config.ram_mb, java, root, address, port};
    StartedProcess started = TRY(launch_game(request, state.platform));
    record.pid = static_cast<uint32_t>(started.process.pid());
    record.work_dir = game_dir(root);
    if (started.output) record.output = started.output->path();
    else state.log.write("play: the game's output is not kept");
    record.java = java;
    record.ram_mb = config.ram_mb;
    record.machine_mb = settings.memory.machine_mb;
    record.version = prepared.pack.version;
    return StartedGame{std::move(started), std::move(record), settings};
}

}  // namespace

Result<Json> cmd_play(CommandContext& ctx, const CommandArgs& args) {
    StartRecord record;  // from here on, the support log's lines belong to this start's report
    record.started = utc_now_text();
    record.started_at = std::chrono::system_clock::now();
    const std::string id = args.string("id");
    record.id = id;
    auto& running = ctx.state.running_entries;
    if (!running->try_insert(id)) return Error("Ce serveur est déjà lancé.");
    RunningEntryGuard guard(running, id);  // released by the exit watcher once the game runs
    ctx.state.log.write("play " + id + " on " + args.string("address") + ":" + std::to_string(args.u16("port")));

    auto prepared = play_sequence(ctx, args.string("address"), args.u16("port"), std::move(record));
    // A transfer's failure reaches the page as a sentence for the player, the library's text below it.
    if (!prepared) return player_error(std::move(prepared).error(), ctx.state.endpoints);
    StartedGame game = std::move(*prepared);
    ctx.state.starts->started(game.record);
    EndReport report = crash_end_report(ctx.state.starts, game.record, game.started.output,
                                        [settings = game.settings](const CrashCause& cause) {
                                            return crash_action(cause, settings);
                                        });
    uint32_t pid = TRY(watch_until_exit(std::move(game.started.process), id, ctx.shell, running, guard, "game-started",
                                        "game-exited", ctx.state.log, std::move(report)));
    return Json(pid);
}

}  // namespace torvane
