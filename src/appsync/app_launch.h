#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "appsync/app_install.h"
#include "appsync/app_manifest.h"
#include "core/process.h"
#include "core/process_output.h"
#include "core/start_records.h"
#include "core/running_entries.h"

namespace torvane {

// What the page needs to know about one companion app.
struct AppStatus {
    bool running = false;
    std::optional<std::string> installed_version;
    std::optional<AppManifest> manifest;  // nothing when it could not be fetched
};

// Never fails: an unreadable record is "not installed", an unreachable manifest is nothing.
AppStatus query_app_state(const AppsContext& ctx, const RunningEntries& running, std::string_view id,
                          const std::string& manifest_url);

// Starts the installed app of `id`: a ".app" bundle through `open -W` where the platform has
// bundles, otherwise the executable itself with no arguments; in the app directory, with the
// launcher's environment; its standard output and error kept in app_logs_dir (ProcessOutput).
Result<StartedProcess> launch_app(const AppsContext& ctx, std::string_view id);

// Where an app's kept output goes: "logs" in its app directory.
fs::path app_logs_dir(const fs::path& apps_dir, std::string_view id);

// The whole start of an app: holds `id` in `running` (refusing a second start), fetches the
// manifest, installs when the installed version differs, emits the "launch" progress, starts
// the app and hands it to a detached exit watcher, then emits `app-started` {id, pid}. Returns
// the pid. A manifest whose host cannot be reached (a transport failure or a 5xx) leaves an
// installed version to start as it is. Every failure releases the id. The start goes into
// `records`; the app-exited event tells the cause of a crash (crash_end_report).
Result<uint32_t> app_play(const AppsContext& ctx, std::shared_ptr<RunningEntries> running, const std::string& id,
                          const std::string& manifest_url, std::shared_ptr<StartRecords> records);

}  // namespace torvane
