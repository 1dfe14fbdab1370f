#pragma once

#include <string>

#include "core/download_batch.h"
#include "core/json.h"
#include "install/assets_index.h"
#include "install/install_context.h"

namespace torvane {

// The asset index and its objects. The id is "assetIndex"."id" of the version document, else
// "legacy"; fails with "assetIndex url manquante" when "assetIndex"."url" is missing. The index is
// fetched once to assets/indexes/<id>.json and then read from disk; a stored copy that cannot be
// decoded is fetched once more (replacing it), and only a fresh copy that cannot be decoded
// either fails the installation, with the decoding error. Its "objects" are
// visited in byte order of their names; each object is fetched to assets/objects/<hh>/<hash>
// from the asset store unless present, and must hash to its own name. Members without a usable
// hash (shorter than two characters, or holding "/" or "..") are skipped. Reports
// "Ressources (assets)…" at every position that is a multiple of 50 (positions count every
// member). Returns the asset index id.
Result<std::string> install_assets(const InstallContext& ctx, const Json& version_document);

// install_assets in two halves, for a caller that fetches the objects in one batch with other
// files: the index (fetched or read as install_assets does, with its errors), then its objects
// as steps of a batch (the index must outlive them).
struct AssetIndex {
    std::string id;
    AssetObjects objects;
};
Result<AssetIndex> fetch_asset_index(const InstallContext& ctx, const Json& version_document);
StepList asset_steps(const InstallContext& ctx, const AssetIndex& index);

}  // namespace torvane
