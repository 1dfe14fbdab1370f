#include "install/install_game.h"

#include "core/data_root_lock.h"
#include "core/fetch_document.h"
#include "core/files.h"
#include "install/assets.h"
#include "install/fabric_profile.h"
#include "install/libraries.h"
#include "install/version_document.h"

namespace torvane {

Result<InstallResult> install_game(const HttpClient& client, const Endpoints& endpoints, const Platform& platform,
                                   const fs::path& data_root, EventSink& events) {
    DataRootLock lock = TRY(DataRootLock::acquire(data_root));
    TRY_VOID(ensure_dirs(data_root));
    InstallContext ctx{client, endpoints, platform, game_dir(data_root), events};

    // Only this run writes here now: whatever temporaries exist were left by a killed run.
    for (const fs::path& dir : {versions_dir(data_root), libraries_dir(data_root), assets_dir(data_root)}) {
        remove_stale_temps(dir, data_root);
    }

    fs::path version_dir = versions_dir(data_root) / GAME_VERSION;
    std::error_code ec;
    fs::create_directories(version_dir, ec);
    if (ec) return Error::from_errc("create directory", version_dir.string(), ec);

    report_install(ctx, 0, 1, "Version Mojang…");
    Json manifest = TRY(fetch_json(client, endpoints.version_manifest_url()));
    std::string document_url = TRY(version_document_url(manifest, GAME_VERSION));
    manifest = Json();
    Json document = TRY(fetch_json(client, document_url));

    InstallResult result;
    result.client_jar = TRY(install_client(ctx, document));
    result.classpath.push_back(result.client_jar);
    TRY_VOID(install_libraries(ctx, document, result.classpath));
    result.asset_index_id = TRY(install_assets(ctx, document));
    result.main_class = TRY(install_fabric(ctx, result.classpath));
    result.game_args = game_arguments(result.asset_index_id);
    return result;
}

}  // namespace torvane
