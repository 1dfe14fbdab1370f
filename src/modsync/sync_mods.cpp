#include "modsync/sync_mods.h"

#include <unistd.h>

#include <set>

#include "core/download.h"
#include "core/files.h"
#include "core/sha1.h"
#include "modsync/fetch_pack.h"
#include "modsync/installed_pack.h"

namespace torvane {

namespace {

constexpr std::string_view PHASE = "mods";

// One file of the pack: streamed beside its target and renamed into place only when complete
// and of the announced digest, so the old file stays as it was on any failure.
Result<void> download_mod(const HttpClient& client, const Mod& mod, const fs::path& target) {
    DownloadCheck check;
    check.sha1 = mod.sha1;
    check.mismatch_message = "hash invalide pour " + mod.path + " (fichier corrompu)";
    return download_file(client, mod.url, target, check);
}

bool up_to_date(const fs::path& target, const std::string& sha1) {
    // A file that cannot be read (or a directory in its place) counts as different.
    auto digest = sha1_file(target);
    return digest && digest_equal(*digest, sha1);
}

// Removes the jars of the mods directory (top level only) that the pack no longer names.
// Returns the number of removals attempted; failures are ignored.
uint64_t remove_stale_jars(const fs::path& mods, const std::set<std::string>& keep) {
    uint64_t deleted = 0;
    std::error_code ec;
    fs::directory_iterator it(mods, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.ends_with(".jar") || keep.contains(name)) continue;
        // unlink, not fs::remove: a directory named like a jar (even an empty one) is left alone.
        (void)::unlink(it->path().c_str());
        ++deleted;
    }
    return deleted;
}

}  // namespace

Result<SyncReport> sync_mods(const HttpClient& client, const Endpoints& endpoints, const fs::path& root,
                             EventSink& events, const SyncOptions& options) {
    TRY_VOID(ensure_dirs(root));
    const fs::path game = game_dir(root);
    const fs::path mods = mods_dir(root);
    // Partial downloads of a run that was killed; we hold the data-root lock, so none is live.
    remove_stale_temps(mods);

    emit_progress(events, PHASE, 0, 1, "Récupération du manifeste…");
    PackFetchStage failed_at = PackFetchStage::Request;
    auto fetched = fetch_pack(client, endpoints, &failed_at);
    if (!fetched) {
        Error e = std::move(fetched).error();
        if (options.selftest_wording && failed_at == PackFetchStage::Body) {
            e.message = "pack Torvane illisible: " + e.message;
        }
        return e;
    }
    const Pack& pack = *fetched;

    const uint64_t n = pack.mods.size();
    uint64_t downloaded = 0;
    std::set<std::string> keep;
    for (uint64_t i = 0; i < n; ++i) {
        const Mod& mod = pack.mods[i];
        if (!mod.path_is_confined()) {
            return Error("chemin refusé dans le pack (hors du dossier du jeu) : " + mod.path);
        }
        const fs::path target = game / mod.path;
        std::optional<std::string> file_name = mod.file_name();
        if (mod.in_mods_dir() && file_name) keep.insert(*file_name);
        const std::string& label = file_name ? *file_name : mod.path;

        emit_progress(events, PHASE, i, n, "Vérification " + label);
        if (up_to_date(target, mod.sha1)) continue;

        emit_progress(events, PHASE, i, n, "Téléchargement " + label);
        TRY_VOID(download_mod(client, mod, target));
        ++downloaded;
    }

    const uint64_t deleted = remove_stale_jars(mods, keep);
    // Losing the record only costs an update hint; the files themselves are in place.
    (void)write_installed_pack(root, pack.name, pack.version);
    emit_progress(events, PHASE, n, n, "Mods à jour");
    return SyncReport{pack.version, downloaded, deleted, n};
}

}  // namespace torvane
