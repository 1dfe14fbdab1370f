#include "modsync/sync_mods.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/download.h"
#include "core/download_batch.h"
#include "core/files.h"
#include "core/sha1.h"
#include "modsync/digest_cache.h"
#include "modsync/fetch_pack.h"
#include "modsync/installed_pack.h"

namespace torvane {

namespace {

constexpr std::string_view PHASE = "mods";

// One file of the pack: streamed beside its target and renamed into place only when complete
// and of the announced digest, so the old file stays as it was on any failure.
BatchDownload mod_download(const Mod& mod, const fs::path& target) {
    DownloadCheck check;
    check.sha1 = mod.sha1;
    check.sha256 = mod.sha256;
    check.size = mod.size;
    check.mismatch_message = "hash invalide pour " + mod.path + " (fichier corrompu)";
    return BatchDownload{mod.url, target, std::move(check)};
}

// Digests of the files already at the targets, computed ahead on worker threads in index order
// while the entries are checked one after another: `digest_of(i)` for i = 0 … count - 1.
class DigestsAhead {
public:
    using DigestOf = std::function<std::optional<std::string>(size_t)>;
    DigestsAhead(size_t count, DigestOf digest_of, size_t threads)
        : m_count(count), m_digest_of(std::move(digest_of)), m_digests(count), m_ready(count, 0) {
        for (size_t t = 0; t < threads; ++t) m_workers.emplace_back([this] { work(); });
    }
    ~DigestsAhead() {
        m_stop = true;
        for (std::thread& w : m_workers) w.join();
    }
    DigestsAhead(const DigestsAhead&) = delete;
    DigestsAhead& operator=(const DigestsAhead&) = delete;

    std::optional<std::string> get(size_t i) {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_ready[i] != 0; });
        return m_digests[i];
    }

private:
    void work() {
        for (;;) {
            size_t i = m_next++;
            if (i >= m_count || m_stop) return;
            std::optional<std::string> digest = m_digest_of(i);
            std::lock_guard lock(m_mutex);
            m_digests[i] = std::move(digest);
            m_ready[i] = 1;
            m_changed.notify_all();
        }
    }

    size_t m_count;
    DigestOf m_digest_of;
    std::vector<std::optional<std::string>> m_digests;
    std::vector<char> m_ready;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::atomic<size_t> m_next{0};
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_workers;
};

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
    remove_stale_temps(mods, root);

    emit_progress(events, PHASE, 0, 1, "Récupération du manifeste…");
    PackFetchStage failed_at = PackFetchStage::Request;
    DocumentTrust trust = options.trust;
    trust.root = root;
    auto fetched = fetch_pack(client, endpoints, trust, &failed_at);
    if (!fetched) {
        Error e = std::move(fetched).error();
        if (options.selftest_wording && failed_at == PackFetchStage::Body) {
            e.message = "pack Torvane illisible: " + e.message;
        }
        return e;
    }
    const Pack& pack = *fetched;

    const uint64_t n = pack.mods.size();
    std::vector<fs::path> targets(n);
    for (uint64_t i = 0; i < n; ++i) {
        if (pack.mods[i].path_is_confined()) targets[i] = (game / pack.mods[i].path).lexically_normal();
    }
    // Two entries for one file must be handled strictly one after another: the second checks
    // what the first wrote.
    std::vector<fs::path> sorted = targets;
    std::sort(sorted.begin(), sorted.end());
    const bool shared_targets =
        std::adjacent_find(sorted.begin(), sorted.end(),
                           [](const fs::path& a, const fs::path& b) { return !a.empty() && a == b; }) != sorted.end();
    sorted.clear();

    uint64_t downloaded = 0;
    std::set<std::string> keep;
    // A file that cannot be read (or a directory in its place) counts as different. A file whose
    // key is what the cache recorded is not read again.
    DigestCache digests(pack_digests_path(root));
    auto digest_of = [&](size_t i) -> std::optional<std::string> {
        if (targets[i].empty()) return std::nullopt;
        return digests.digest(targets[i].lexically_relative(game).generic_string(), targets[i]);
    };
    std::optional<DigestsAhead> ahead;
    if (!shared_targets) ahead.emplace(n, digest_of, std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 2));
    // What each entry reports, made when its turn comes (as in a run one entry at a time) while
    // the checks and transfers run ahead.
    enum class Seen : uint8_t { Nothing, Checked, Fetched };
    std::vector<Seen> seen(n, Seen::Nothing);
    auto label_of = [&](size_t i) {
        std::optional<std::string> file_name = pack.mods[i].file_name();
        return file_name ? *file_name : pack.mods[i].path;
    };
    auto prepare = [&](size_t i) -> Result<std::optional<BatchDownload>> {
        const Mod& mod = pack.mods[i];
        if (!mod.path_is_confined()) {
            return Error("chemin refusé dans le pack (hors du dossier du jeu) : " + mod.shown_path());
        }
        std::optional<std::string> file_name = mod.file_name();
        if (mod.in_mods_dir() && file_name) keep.insert(*file_name);

        seen[i] = Seen::Checked;
        std::optional<std::string> digest = ahead ? ahead->get(i) : digest_of(i);
        if (digest && digest_equal(*digest, mod.sha1)) return std::nullopt;

        seen[i] = Seen::Fetched;
        ++downloaded;
        return mod_download(mod, targets[i]);
    };
    auto reached = [&](size_t i) {
        if (seen[i] == Seen::Nothing) return;
        const std::string label = label_of(i);
        emit_progress(events, PHASE, i, n, "Vérification " + label);
        if (seen[i] == Seen::Fetched) emit_progress(events, PHASE, i, n, "Téléchargement " + label);
    };
    TRY_VOID(run_download_batch(client, n, prepare, [](size_t) { return ok(); }, reached,
                                shared_targets ? 1 : options.max_transfers));
    ahead.reset();

    const uint64_t deleted = remove_stale_jars(mods, keep);
    // Losing the record only costs an update hint; the files themselves are in place.
    (void)write_installed_pack(root, pack.name, pack.version);
    (void)digests.store(pack_digests_path(root));
    emit_progress(events, PHASE, n, n, "Mods à jour");
    return SyncReport{pack.version, downloaded, deleted, n};
}

}  // namespace torvane
