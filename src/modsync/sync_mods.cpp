#include "modsync/sync_mods.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
#include "modsync/initial_files.h"
#include "modsync/installed_pack.h"
#include "modsync/pack_update.h"

namespace torvane {

namespace {

constexpr std::string_view PHASE = "mods";

// One file of the pack: streamed beside its target and renamed into place only when complete
// and of the announced digest, so the old file stays as it was on any failure.
StepFile mod_download(const Mod& mod, const fs::path& target) {
    DownloadCheck check;
    check.sha1 = mod.sha1;
    check.sha256 = mod.sha256;
    check.size = mod.size;
    check.mismatch_message = "hash invalide pour " + mod.path + " (fichier corrompu)";
    return StepFile{mod.url, target, std::move(check)};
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

// The jars of the mods directory (top level only) that the pack no longer names, as paths under
// the game directory.
std::vector<std::string> stale_jars(const fs::path& mods, const std::set<std::string>& keep) {
    std::vector<std::string> stale;
    std::error_code ec;
    fs::directory_iterator it(mods, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.ends_with(".jar") || keep.contains(name)) continue;
        stale.push_back("mods/" + name);
    }
    return stale;
}

}  // namespace

Result<Pack> fetch_pack_for_sync(const HttpClient& client, const Endpoints& endpoints, const fs::path& root,
                                 const SyncOptions& options) {
    PackFetchStage failed_at = PackFetchStage::Request;
    DocumentTrust trust = options.trust;
    trust.root = root;
    trust.on_verified = nullptr;
    auto fetched = fetch_pack(client, endpoints, trust, &failed_at);
    if (!fetched) {
        Error e = std::move(fetched).error();
        if (options.selftest_wording && failed_at == PackFetchStage::Body) {
            e.message = "pack Torvane illisible: " + e.message;
        }
        return e;
    }
    return fetched;
}

struct PackSync::State {
    // What each entry reports, made when its turn comes (as in a run one entry at a time) while
    // the checks and transfers run ahead.
    enum class Seen : uint8_t { Nothing, Checked, Fetched };

    State(const fs::path& root_, EventSink& events_, Result<Pack> fetched_, const SyncOptions& options_)
        : root(root_), events(events_), fetched(std::move(fetched_)), options(options_),
          digests(pack_digests_path(root_)) {}
    // An update that did not reach its commit leaves the previous pack as it was.
    ~State() {
        ahead.reset();
        if (journal_written && !committed) undo_pack_update(root, update);
    }

    std::string label_of(size_t i) const {
        std::optional<std::string> file_name = fetched->mods[i].file_name();
        return file_name ? *file_name : fetched->mods[i].path;
    }
    // A file that cannot be read (or a directory in its place) counts as different. A file whose
    // key is what the cache recorded is not read again. The player's files are never read.
    std::optional<std::string> digest_of(size_t i) {
        if (targets[i].empty() || fetched->mods[i].initial) return std::nullopt;
        // Two entries for one file: the second checks what the first staged. Only then: otherwise
        // this runs on the digest threads while the batch's thread adds to `staged`.
        if (shared_targets && staged.contains(targets[i])) {
            auto sha1 = sha1_file(staged_path_for(targets[i]));
            return sha1 ? std::optional<std::string>(*sha1) : std::nullopt;
        }
        return digests.digest(targets[i].lexically_relative(game_dir(root)).generic_string(), targets[i]);
    }

    // The initial entries given to the player once this pack is in place: this pack's, and those
    // of earlier packs that it no longer lists whose file is still there.
    std::set<std::string> initial_files_after() const {
        const fs::path game = game_dir(root);
        std::set<std::string> listed, after;
        for (size_t i = 0; i < targets.size(); ++i) {
            const std::string file = targets[i].lexically_relative(game).generic_string();
            listed.insert(file);
            if (fetched->mods[i].initial) after.insert(file);
        }
        for (const std::string& file : initial_files) {
            std::error_code ec;
            if (!listed.contains(file) && fs::exists(fs::symlink_status(game / file, ec))) after.insert(file);
        }
        return after;
    }

    fs::path root;
    EventSink& events;
    Result<Pack> fetched;
    SyncOptions options;
    std::vector<fs::path> targets;
    bool shared_targets = false;
    bool in_install_dirs = false;
    DigestCache digests;
    std::optional<DigestsAhead> ahead;
    std::vector<Seen> seen;
    std::set<std::string> keep;
    // The initial entries already given to the player, as recorded before this run.
    std::set<std::string> initial_files;
    uint64_t downloaded = 0;
    // The update under way: the final paths whose new file is staged beside them, and its journal.
    std::set<fs::path> staged;
    PackUpdate update;
    bool journal_written = false;
    bool committed = false;
};

PackSync::PackSync(const fs::path& root, EventSink& events, Result<Pack> fetched, const SyncOptions& options)
    : m(std::make_unique<State>(root, events, std::move(fetched), options)) {
    // Partial downloads of a run that was killed; we hold the data-root lock, so none is live.
    remove_stale_temps(mods_dir(root), root);
    // An update that a killed run left half done is finished or undone before anything is read.
    if (auto finished = finish_interrupted_pack_update(root); !finished && m->fetched) m->fetched = finished.error();
    if (!m->fetched) return;
    m->initial_files = read_initial_files(root);

    const Pack& pack = *m->fetched;
    const fs::path game = game_dir(root);
    const uint64_t n = pack.mods.size();
    m->targets.resize(n);
    m->seen.assign(n, State::Seen::Nothing);
    for (uint64_t i = 0; i < n; ++i) {
        if (!pack.mods[i].path_is_confined()) continue;
        m->targets[i] = (game / pack.mods[i].path).lexically_normal();
        const fs::path relative = m->targets[i].lexically_relative(game);
        const fs::path top = relative.empty() ? fs::path() : *relative.begin();
        if (top == "versions" || top == "libraries" || top == "assets") m->in_install_dirs = true;
    }
    // Two entries for one file must be handled strictly one after another: the second checks
    // what the first wrote.
    std::vector<fs::path> sorted = m->targets;
    std::sort(sorted.begin(), sorted.end());
    m->shared_targets =
        std::adjacent_find(sorted.begin(), sorted.end(),
                           [](const fs::path& a, const fs::path& b) { return !a.empty() && a == b; }) != sorted.end();
    if (!m->shared_targets) {
        m->ahead.emplace(n, [state = m.get()](size_t i) { return state->digest_of(i); },
                         std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 2));
    }
}

PackSync::~PackSync() = default;

size_t PackSync::max_transfers() const { return m->shared_targets ? 1 : m->options.max_transfers; }

bool PackSync::needs_own_batch() const { return m->shared_targets || m->in_install_dirs; }

StepList PackSync::manifest_step() {
    State* state = m.get();
    return step_without_file(
        [state] {
            emit_progress(state->events, PHASE, 0, 1, "Récupération du manifeste…");
            if (!state->fetched || !state->fetched->signed_by || !state->options.trust.on_verified) return;
            state->options.trust.on_verified(PACK_DOCUMENT, *state->fetched->signed_by);
        },
        m->fetched ? std::nullopt : std::optional<Error>(m->fetched.error()));
}

StepList PackSync::file_steps() {
    if (!m->fetched) return {};
    State* state = m.get();
    const uint64_t n = state->fetched->mods.size();
    StepList steps;
    steps.count = n;
    steps.prepare = [state](size_t i) -> Result<std::optional<StepFile>> {
        const Mod& mod = state->fetched->mods[i];
        if (!mod.path_is_confined()) {
            return Error("chemin refusé dans le pack (hors du dossier du jeu) : " + mod.shown_path());
        }
        std::optional<std::string> file_name = mod.file_name();
        if (mod.in_mods_dir() && file_name) state->keep.insert(*file_name);

        state->seen[i] = State::Seen::Checked;
        if (mod.initial) {
            // Whatever stands there is the player's. Without the network a missing one is no
            // reason to refuse the start: the game makes its own, and the next online run writes it.
            std::error_code ec;
            const bool present =
                state->staged.contains(state->targets[i]) || fs::exists(fs::symlink_status(state->targets[i], ec));
            if (present || state->options.verify_only) return std::nullopt;
        }
        std::optional<std::string> digest = state->ahead ? state->ahead->get(i) : state->digest_of(i);
        if (digest && digest_equal(*digest, mod.sha1)) return std::nullopt;
        if (state->options.verify_only) {
            std::error_code ec;
            const bool missing = !fs::exists(fs::symlink_status(state->targets[i], ec));
            return Error(std::string(OFFLINE_REFUSED) + (missing ? "fichier manquant : " : "fichier modifié : ") + mod.path);
        }

        state->seen[i] = State::Seen::Fetched;
        ++state->downloaded;
        if (!state->journal_written) {
            // Before the first staged file: a run killed from now on leaves files for the next to remove.
            PackUpdate& update = state->update;
            update.name = state->fetched->name;
            update.version = state->fetched->version;
            const fs::path game = game_dir(state->root);
            std::set<std::string> files;
            for (const fs::path& target : state->targets)
                if (!target.empty()) files.insert(target.lexically_relative(game).generic_string());
            update.files.assign(files.begin(), files.end());
            TRY_VOID(write_pack_update(state->root, update));
            state->journal_written = true;
        }
        state->staged.insert(state->targets[i]);
        return mod_download(mod, staged_path_for(state->targets[i]));
    };
    steps.reached = [state, n](size_t i) {
        if (state->seen[i] == State::Seen::Nothing) return;
        const std::string label = state->label_of(i);
        emit_progress(state->events, PHASE, i, n, "Vérification " + label);
        if (state->seen[i] == State::Seen::Fetched) emit_progress(state->events, PHASE, i, n, "Téléchargement " + label);
    };
    return steps;
}

Result<SyncReport> PackSync::finish() {
    m->ahead.reset();
    const Pack& pack = *m->fetched;
    const uint64_t n = pack.mods.size();
    PackUpdate& update = m->update;
    update.name = pack.name;
    update.version = pack.version;
    const std::set<std::string> initial = m->initial_files_after();
    for (const std::string& file : initial) {
        // Only jars at the top of game/mods are ever removed as stale.
        if (file.starts_with("mods/") && file.find('/', 5) == std::string::npos) m->keep.insert(file.substr(5));
    }
    update.remove = stale_jars(mods_dir(m->root), m->keep);
    const uint64_t deleted = update.remove.size();
    if (m->options.verify_only) {
        if (!update.remove.empty()) return Error(std::string(OFFLINE_REFUSED) + "mod non listé dans le pack : " + update.remove.front());
        (void)m->digests.store(pack_digests_path(m->root));
        emit_progress(m->events, PHASE, n, n, "Mods à jour");
        return SyncReport{pack.version, 0, 0, n};
    }
    // Recorded before anything is removed: a run killed after this keeps the player's jars too.
    if (initial != m->initial_files) TRY_VOID(write_initial_files(m->root, initial));
    if (m->staged.empty()) {
        // Nothing to put in place: the removals and the record need no journal (a run killed
        // among them leaves stale jars that the next one removes).
        TRY_VOID(apply_pack_update(m->root, update));
    } else {
        const fs::path game = game_dir(m->root);
        update.files.clear();
        for (const fs::path& target : m->staged) {
            // A directory where a file goes would stop the renames halfway: refused before the first.
            std::error_code ec;
            if (fs::is_directory(fs::symlink_status(target, ec))) return Error::from_errno("rename", target.string(), EISDIR);
            update.files.push_back(target.lexically_relative(game).generic_string());
        }
        update.state = PackUpdate::State::Commit;
        TRY_VOID(write_pack_update(m->root, update));
        m->committed = true;
        TRY_VOID(apply_pack_update(m->root, update));
    }
    (void)m->digests.store(pack_digests_path(m->root));
    emit_progress(m->events, PHASE, n, n, "Mods à jour");
    return SyncReport{pack.version, m->downloaded, deleted, n};
}

}  // namespace torvane
