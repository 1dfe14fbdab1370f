/*
 * Reports the state of an app and starts it. app_play reserves the id, fetches the manifest,
 * installs when the versions differ, then calls launch_app and gives the process to the exit
 * watcher. launch_app knows nothing of the manifest: it reads the record on disk, so an
 * installation must have written it before. The running set is shared with the watcher, which
 * takes over the release of the id once the start has succeeded.
 */
#include "appsync/app_launch.h"

#include "core/exit_watcher.h"
#include "core/files.h"

namespace torvane {

AppStatus query_app_state(const AppsContext& ctx, const RunningEntries& running, std::string_view id,
                          const std::string& manifest_url) {
    AppStatus status;
    status.running = running.contains(std::string(id));
    status.installed_version = installed_app_version(ctx.apps_dir, id);
    // The reason for a failed fetch is dropped here, so a caller cannot tell an unreachable host
    // from a refused manifest.
    if (auto manifest = fetch_app_manifest(ctx.client, manifest_url, id, ctx.manifest_trust())) status.manifest = std::move(*manifest);
    return status;
}

fs::path app_logs_dir(const fs::path& apps_dir, std::string_view id) { return app_dir(apps_dir, id) / "logs"; }

Result<StartedProcess> launch_app(const AppsContext& ctx, std::string_view id) {
    // Comes before any path is built, because the id becomes a directory name under apps_dir.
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
    // The overload with an error code does not throw; a path that cannot be examined is reported
    // as not found.
    if (!fs::exists(target, ec)) return Error("Exécutable introuvable : " + target.string());

    std::string program = target.string();
    std::vector<std::string> args;
    if (ctx.platform.app_bundles && record.exec.ends_with(".app")) {
        // "-W": open waits until the app quits, so the watched process lives as long as the app.
        program = "open";
        args = {"-W", target.string()};
    }
    auto started = spawn_with_output(program, args, SpawnOptions{.cwd = dir}, app_logs_dir(ctx.apps_dir, id));
    if (!started) return Error("échec du lancement : " + started.error().message);
    return std::move(*started);
}

Result<uint32_t> app_play(const AppsContext& ctx, std::shared_ptr<RunningEntries> running, const std::string& id,
                          const std::string& manifest_url, std::shared_ptr<StartRecords> records) {
    if (!is_plain_app_id(id)) return invalid_app_id_error(id);
    if (!running->try_insert(id)) return Error("Cette application est déjà ouverte.");
    // Created only after the insert succeeded: a refused second call must not release the id held
    // by the first.
    RunningEntryGuard guard(running, id);

    auto manifest = fetch_app_manifest(ctx.client, manifest_url, id, ctx.manifest_trust());
    const std::optional<std::string> installed = installed_app_version(ctx.apps_dir, id);
    // Only an unavailable host lets an installed version start. Other failures, such as a 404, end
    // the start even when the app is installed.
    if (!manifest) {
        // Its host out of reach: the installed version starts as it is.
        if (!manifest.error().host_unavailable() || !installed) return std::move(manifest).error();
        ctx.log.error("app " + id + ": manifest out of reach, starting the installed version " + *installed,
                      manifest.error());
    } else if (installed != manifest->version) {
        // An empty installed version differs from every manifest version, so a first installation
        // comes through here too. The comparison is plain inequality: with 2.0 installed and 1.0
        // published, 1.0 is installed.
        TRY_VOID(install_app(ctx, id, *manifest));
    }
    const std::string name = manifest ? manifest->name : id;
    emit_progress(ctx.events, "launch", 1, 1, "Lancement de " + name + "…");
    StartedProcess started = TRY(launch_app(ctx, id));

    StartRecord start;
    start.id = id;
    start.is_app = true;
    start.name = name;
    start.started = utc_now_text();
    // Read before the process is moved into the watcher below.
    start.pid = static_cast<uint32_t>(started.process.pid());
    start.work_dir = app_dir(ctx.apps_dir, id);
    if (started.output) start.output = started.output->path();
    // installed has a value whenever the manifest is missing, as the other case returned above.
    start.version = manifest ? manifest->version : *installed;
    // Recorded before start is moved into the end report.
    records->started(start);
    EndReport report = crash_end_report(records, std::move(start), started.output, nullptr);

    // The exit watcher owns the id from here: it removes it when the app ends.
    return watch_until_exit(std::move(started.process), id, ctx.events, running, guard, "app-started", "app-exited",
                            ctx.log, std::move(report));
}

}  // namespace torvane
