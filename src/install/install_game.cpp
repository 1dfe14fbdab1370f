/*
 * Lays out a whole game installation in two stages. fetch_documents or from_documents first
 * gathers the version document, asset index and Fabric profile, keeping a failure of the last two
 * as a value; steps() then turns them into download lists in a fixed order and fills in the result
 * as it goes. The lists refer to the object's documents and result, so it must stay alive until
 * the batch has run, and prepare_install_dirs comes before either stage.
 */
#include "install/install_game.h"

#include <future>

#include "core/fetch_document.h"
#include "core/files.h"
#include "install/fabric_profile.h"
#include "install/libraries.h"
#include "install/version_document.h"

namespace torvane {

Result<void> prepare_install_dirs(const fs::path& data_root) {
    TRY_VOID(ensure_dirs(data_root));
    // Only this run writes here now: whatever temporaries exist were left by a killed run.
    for (const fs::path& dir : {versions_dir(data_root), libraries_dir(data_root), assets_dir(data_root)}) {
        remove_stale_temps(dir, data_root);
    }
    fs::path version_dir = versions_dir(data_root) / GAME_VERSION;
    std::error_code ec;
    fs::create_directories(version_dir, ec);
    if (ec) return Error::from_errc("create directory", version_dir.string(), ec);
    return ok();
}

Result<std::unique_ptr<GameInstall>> GameInstall::fetch_documents(const InstallContext& ctx) {
    std::unique_ptr<GameInstall> game(new GameInstall(ctx));
    report_install(ctx, 0, 1, "Version Mojang…");
    // The Fabric profile depends on nothing: it comes while the version documents do. A failure
    // of those ends it at once rather than waiting for it.
    auto cancellation = std::make_shared<Cancellation>();
    auto fabric = std::async(std::launch::async, [&ctx, side = ctx.client.with_cancellation(cancellation)] {
        return fetch_json(side, fabric_profile_url(ctx.endpoints));
    });
    // Declared after the future and so destroyed before it: the destructor of a std::async future
    // waits for its task, which by then has been cancelled.
    const CancelOnReturn cancel_fabric(*cancellation);
    Json manifest = TRY(fetch_json(ctx.client, ctx.endpoints.version_manifest_url()));
    std::string document_url = TRY(version_document_url(manifest, GAME_VERSION));
    // Only the address was needed; the parsed manifest is freed before the next documents are
    // read.
    manifest = Json();
    game->m_document = TRY(fetch_json(ctx.client, document_url));
    game->m_assets = fetch_asset_index(ctx, game->m_document);
    // get() waits for the profile and keeps its error without failing here; steps() places it at
    // the loader's turn.
    game->m_fabric = fabric.get();
    return game;
}

std::unique_ptr<GameInstall> GameInstall::from_documents(const InstallContext& ctx, Json version_document,
                                                         Json fabric_profile) {
    std::unique_ptr<GameInstall> game(new GameInstall(ctx));
    report_install(ctx, 0, 1, "Version Mojang…");
    game->m_document = std::move(version_document);
    game->m_assets = fetch_asset_index(ctx, game->m_document);
    game->m_fabric = std::move(fabric_profile);
    return game;
}

std::vector<StepList> GameInstall::steps() {
    std::vector<StepList> steps;
    // Has to set client_jar before it returns, since the classpath takes a copy of it right after.
    steps.push_back(client_steps(m_ctx, m_document, m_result.client_jar));
    // The classpath starts with the client jar (a step that fails when the jar has no address).
    m_result.classpath.push_back(m_result.client_jar);
    steps.push_back(library_steps(m_ctx, m_document, m_result.classpath));
    if (!*m_assets) {
        // The kept error becomes a step, so it surfaces only after the client jar and the
        // libraries, and the list ends here.
        steps.push_back(step_without_file({}, m_assets->error()));
        return steps;
    }
    m_result.asset_index_id = (*m_assets)->id;
    steps.push_back(asset_steps(m_ctx, **m_assets));
    steps.push_back(step_without_file([ctx = m_ctx] { report_install(ctx, 0, 1, "Loader Fabric…"); },
                               *m_fabric ? std::nullopt : std::optional<Error>(m_fabric->error())));
    if (!*m_fabric) return steps;
    m_result.main_class = fabric_main_class(**m_fabric);
    m_result.game_args = game_arguments(m_result.asset_index_id);
    steps.push_back(fabric_library_steps(m_ctx, **m_fabric, m_result.classpath));
    return steps;
}

}  // namespace torvane
