#include "install/assets.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "core/download.h"
#include "core/files.h"
#include "install/json_tree.h"
#include "install/transfer.h"

namespace torvane {
namespace {

constexpr uint64_t REPORT_EVERY = 50;

bool usable_hash(const std::string& hash) {
    return hash.size() >= 2 && hash.find('/') == std::string::npos && hash.find("..") == std::string::npos &&
           hash.find('\0') == std::string::npos;
}

}  // namespace

Result<AssetIndex> fetch_asset_index(const InstallContext& ctx, const Json& version_document) {
    const Json* asset_index = json_object_member(version_document, "assetIndex");
    const std::string* given_id = asset_index == nullptr ? nullptr : json_string_member(*asset_index, "id");
    std::string id = given_id != nullptr ? *given_id : "legacy";
    const std::string* url = asset_index == nullptr ? nullptr : json_string_member(*asset_index, "url");
    if (url == nullptr) return Error("assetIndex url manquante");
    // The index file must lie directly in the indexes directory.
    if (id.find('/') != std::string::npos || id.find('\0') != std::string::npos) {
        return Error("identifiant d'index d'assets invalide: " + id);
    }

    const fs::path index_file = ctx.game_dir / "assets" / "indexes" / (id + ".json");
    // The index is not code and names every object by its digest, which is checked below.
    std::error_code ec;
    const bool stored = fs::exists(index_file, ec);
    if (ctx.on_file) TRY_VOID(ctx.on_file(index_file, check_from(*asset_index, "assets/indexes/" + id + ".json"), stored));
    TRY_VOID(download_if_missing(ctx.client, *url, index_file));
    auto index = AssetObjects::read(index_file);
    if (!index && stored) {
        // A stored copy that cannot be decoded (damaged on disk, or written by something else)
        // would block every later run: fetch it once more, replacing it.
        TRY_VOID(download_file(ctx.client, *url, index_file));
        index = AssetObjects::read(index_file);
    }
    if (!index) return std::move(index).error();
    return AssetIndex{std::move(id), std::move(*index)};
}

StepList asset_steps(const InstallContext& ctx, const AssetIndex& asset_index) {
    const AssetObjects* objects = &asset_index.objects;
    const uint64_t total = objects->size();
    StepList steps;
    steps.count = total;
    steps.prepare = [ctx, objects](size_t i) -> Result<std::optional<StepFile>> {
        std::string hash = objects->hash(i);
        if (!usable_hash(hash)) return std::nullopt;
        std::string prefix = hash.substr(0, 2);
        std::string relative = "assets/objects/" + prefix + "/" + hash;
        DownloadCheck check;
        check.sha1 = hash;  // an object is named by its own digest
        check.mismatch_message = corrupt_file_message(relative);
        return download_unless_present(ctx, ctx.endpoints.assets + "/" + prefix + "/" + hash, ctx.game_dir / relative,
                                       std::move(check));
    };
    // Reported after the entry is in place, in index order, for every 50th entry.
    steps.finished = [ctx, objects, total](size_t i) -> Result<void> {
        if (i % REPORT_EVERY == 0 && usable_hash(objects->hash(i))) report_install(ctx, i, total, "Ressources (assets)…");
        return ok();
    };
    return steps;
}

Result<std::string> install_assets(const InstallContext& ctx, const Json& version_document) {
    AssetIndex index = TRY(fetch_asset_index(ctx, version_document));
    TRY_VOID(run_download_batch(ctx.client, {asset_steps(ctx, index)}, ctx.max_transfers));
    return index.id;
}

}  // namespace torvane
