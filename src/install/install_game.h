#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "core/download_batch.h"
#include "core/endpoints.h"
#include "core/events.h"
#include "core/http_client.h"
#include "core/paths.h"
#include "core/platform.h"
#include "install/assets.h"
#include "install/install_context.h"
#include "install/install_result.h"

namespace torvane {

// What an installation does before its first request: the data root's directories and the
// version's, and the removal of the temporaries that a killed run left in the install directories.
// REQUIRES: the caller holds the data root's lock (DataRootLock) until the installation ends.
Result<void> prepare_install_dirs(const fs::path& data_root);

// The installation of GAME_VERSION with FABRIC_LOADER_VERSION as steps of a batch, beside other
// files (the pack's) in the same batch: version manifest and document, client jar, libraries,
// asset index and objects, Fabric profile and libraries, reported and failing in that order as if
// one request went at a time (the documents first, then every file in steps). Files are fetched
// only when absent, verified where the documents give a digest, and appear at their final path
// only when complete; a failure leaves the files written before it. Progress goes to the
// context's events as `progress` events of phase "install". The caller holds the data root's
// lock around prepare_install_dirs and the whole run, so installations over one data root take
// turns.
class GameInstall {
public:
    // Reports "Version Mojang…", then fetches the documents every file depends on: the version
    // manifest, the version document and its asset index one after another, and the Fabric profile
    // meanwhile. Fails with the manifest's or the version document's error. An asset index or a
    // Fabric profile that cannot be had fails the step where a run one step at a time meets it,
    // after the files before it.
    static Result<std::unique_ptr<GameInstall>> fetch_documents(const InstallContext& ctx);
    // The same from documents at hand (kept from an earlier run): nothing is fetched but a
    // missing asset index.
    static std::unique_ptr<GameInstall> from_documents(const InstallContext& ctx, Json version_document,
                                                       Json fabric_profile);

    const Json& version_document() const { return m_document; }
    // Null when it could not be had.
    const Json* fabric_profile() const { return *m_fabric ? &**m_fabric : nullptr; }
    // The failure of the asset index or of the Fabric profile, which steps() meets at their turn.
    std::optional<Error> document_error() const {
        if (!*m_assets) return m_assets->error();
        if (!*m_fabric) return m_fabric->error();
        return std::nullopt;
    }

    // In order: the client jar, the libraries, the asset index (nothing to fetch: its error, if
    // any), its objects, "Loader Fabric…" (the profile's error, if any), the Fabric libraries.
    // Call once; the steps borrow this object.
    std::vector<StepList> steps();

    // Complete once every step has finished.
    const InstallResult& result() const { return m_result; }

private:
    explicit GameInstall(const InstallContext& ctx) : m_ctx(ctx) {}

    InstallContext m_ctx;
    Json m_document;
    std::optional<Result<AssetIndex>> m_assets;
    std::optional<Result<Json>> m_fabric;
    InstallResult m_result;
};

}  // namespace torvane
