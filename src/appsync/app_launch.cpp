#include "appsync/app_launch.h"

#include "core/exit_watcher.h"
#include "core/files.h"

namespace torvane {

AppStatus query_app_state(const AppsContext& ctx, const RunningEntries& running, std::string_view id,
                          const std::string& manifest_url) {
    AppStatus status;
    status.running = running.contains(std::string(id));
    status.installed_version = installed_app_version(ctx.apps_dir, id);
    if (auto manifest = fetch_app_manifest(ctx.client, manifest_url, id, ctx.manifest_trust())) status.manifest = std::move(*manifest);
    return status;
}

Result<Process> launch_app(const AppsContext& ctx, std::string_view id) {
    if (!is_plain_app_id(id)) return invalid_app_id_error(id);
    const fs::path record_path = installed_record_path(ctx.apps_dir, id);
    auto text = read_file(record_path);
    if (!text) return Error("L'application n'est pas installée.");
    auto json = parse_json(*text);
    if (!json) return Error("error decoding file (" + record_path.string() + ")", std::move(json).error());
    Installed record = TRY(decode_installed(*json));
    // Only install_app writes the record, with a checked exec; a record edited by hand must not
    // start something outside the app directory either.
    if (!is_confined_exec(record.exec)) return invalid_exec_error(std::string(id), record.exec);

    const fs::path dir = app_dir(ctx.apps_dir, id);
    const fs::path target = dir / record.exec;
    std::error_code ec;
    if (!fs::exists(target, ec)) return Error("Exécutable introuvable : " + target.string());

    std::string program = target.string();
    std::vector<std::string> args;
    if (ctx.platform.app_bundles && record.exec.ends_with(".app")) {
        // "-W": open waits until the app quits, so the watched process lives as long as the app.
        program = "open";
        args = {"-W", target.string()};
    }
    auto process = spawn_process(program, args, SpawnOptions{.cwd = dir});
    if (!process) return Error("échec du lancement : " + process.error().message);
    return std::move(*process);
}

Result<uint32_t> app_play(const AppsContext& ctx, std::shared_ptr<RunningEntries> running, const std::string& id,
                          const std::string& manifest_url) {
    if (!is_plain_app_id(id)) return invalid_app_id_error(id);
    if (!running->try_insert(id)) return Error("Cette application est déjà ouverte.");
    RunningEntryGuard guard(running, id);

    AppManifest manifest = TRY(fetch_app_manifest(ctx.client, manifest_url, id, ctx.manifest_trust()));
    if (installed_app_version(ctx.apps_dir, id) != manifest.version) TRY_VOID(install_app(ctx, id, manifest));
    emit_progress(ctx.events, "launch", 1, 1, "Lancement de " + manifest.name + "…");
    Process process = TRY(launch_app(ctx, id));

    // The exit watcher owns the id from here: it removes it when the app ends.
    return watch_until_exit(std::move(process), id, ctx.events, running, guard, "app-started", "app-exited",
                            ctx.log);
}

}  // namespace torvane
