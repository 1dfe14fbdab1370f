#pragma once

#include <optional>
#include <string>

#include "appsync/app_manifest.h"
#include "core/events.h"
#include "core/http_client.h"
#include "core/platform.h"

namespace torvane {

// What the companion-app operations work with. The references must outlive every operation and
// every exit watcher started with them (the shell and the client live as long as the process).
struct AppsContext {
    const HttpClient& client;
    Platform platform;
    fs::path apps_dir;  // data_root/"apps"
    EventSink& events;
    Log log = {};  // the support log (the app's pid and exit status)
    // What app manifests are checked against (the build's keys by default); the data root
    // (apps_dir's parent) is taken as its root.
    DocumentTrust trust = {};

    DocumentTrust manifest_trust() const {
        DocumentTrust t = trust;
        t.root = apps_dir.parent_path();
        return t;
    }
};

// The version of the app installed under `id`: nothing when the id is not a plain name, the
// record is missing or unreadable, or what it names in `exec` does not exist.
std::optional<std::string> installed_app_version(const fs::path& apps_dir, std::string_view id);

// Installs `manifest`'s download for the platform into apps_dir/id, replacing whatever was there:
// download (streamed to a temporary file, "app" progress per chunk), unpack or place, mark the
// target runnable and write "installed.json", all in a temporary directory beside the app
// directory that then takes its place. The app directory thus holds either the previous
// installation or the complete new one: a failure leaves the previous one as it was (or none).
// Runs under the data-root lock of apps_dir's parent (the data root), so installations of apps
// and a play's preparation run one at a time, also across launcher processes.
Result<void> install_app(const AppsContext& ctx, std::string_view id, const AppManifest& manifest);

}  // namespace torvane
