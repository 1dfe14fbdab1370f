#include "main/prepare_game.h"

#include <future>

#include "core/data_root_lock.h"
#include "install/install_game.h"

namespace torvane {

Result<PreparedGame> prepare_game(const HttpClient& client, const Endpoints& endpoints, const Platform& platform,
                                  const fs::path& root, EventSink& events, const SyncOptions& options,
                                  const std::function<void(const InstallResult&)>& on_installed) {
    DataRootLock lock = TRY(DataRootLock::acquire(root));
    TRY_VOID(prepare_install_dirs(root));
    const InstallContext ctx{client, endpoints, platform, game_dir(root), events, options.max_transfers};

    // The pack manifest depends on nothing: it comes while the game's documents do.
    auto pack_manifest = std::async(std::launch::async,
                                    [&] { return fetch_pack_for_sync(client, endpoints, root, options); });
    std::unique_ptr<GameInstall> game = TRY(GameInstall::fetch_documents(ctx));
    PackSync pack(root, events, pack_manifest.get(), options);

    std::vector<DownloadSteps> steps = game->steps();
    steps.push_back(checkpoint([&] {
        if (on_installed) on_installed(game->result());
    }));
    steps.push_back(pack.manifest_step());
    if (pack.needs_own_batch()) {
        TRY_VOID(run_download_steps(client, steps, ctx.max_transfers));
        TRY_VOID(run_download_steps(client, {pack.file_steps()}, pack.max_transfers()));
    } else {
        steps.push_back(pack.file_steps());
        TRY_VOID(run_download_steps(client, steps, ctx.max_transfers));
    }
    return PreparedGame{game->result(), pack.finish()};
}

}  // namespace torvane
