#include "main/prepare_game.h"

#include <ctime>
#include <future>
#include <set>

#include "core/data_root_lock.h"
#include "core/sha1.h"
#include "install/install_game.h"
#include "main/kept_installation.h"
#include "modsync/digest_cache.h"
#include "modsync/pack_update.h"

namespace torvane {

namespace {

// The digests of the installation's files as last read by a check without the network,
// "install_digests.json" under the data root (modsync/digest_cache.h).
fs::path install_digests_path(const fs::path& root) { return root / "install_digests.json"; }

// The host of the first address an error (or one of its causes) names: "… for url (https://host/…)".
std::string host_named_by(const Error& error) {
    for (const Error* e = &error; e != nullptr; e = e->cause.get()) {
        const size_t at = e->message.find("url (");
        if (at == std::string::npos) continue;
        std::string url = e->message.substr(at + 5);
        if (size_t scheme = url.find("://"); scheme != std::string::npos) url.erase(0, scheme + 3);
        return url.substr(0, url.find_first_of("/:)?"));
    }
    return "?";
}

// Runs the steps of the installation and of the pack, reporting as the installation then the pack
// one after the other.
Result<void> run_steps(const HttpClient& client, GameInstall& game, PackSync& pack, size_t max_transfers,
                       const std::function<void(const InstallResult&)>& on_installed) {
    std::vector<StepList> steps = game.steps();
    steps.push_back(step_without_file([&] {
        if (on_installed) on_installed(game.result());
    }));
    steps.push_back(pack.manifest_step());
    if (pack.needs_own_batch()) {
        TRY_VOID(run_download_batch(client, steps, max_transfers));
        return run_download_batch(client, {pack.file_steps()}, pack.max_transfers());
    }
    steps.push_back(pack.file_steps());
    return run_download_batch(client, steps, max_transfers);
}

// After a successful online preparation: its documents, for a start while a host is down.
void keep_documents(const HttpClient& client, const Endpoints& endpoints, const fs::path& root, const GameInstall& game,
                    const Pack& pack, const std::set<fs::path>& undigested) {
    KeptInstallation kept;
    kept.checked_at = std::time(nullptr);
    kept.pack_url = endpoints.pack_url();
    kept.version_document = game.version_document();
    kept.fabric_profile = *game.fabric_profile();
    kept.pack_manifest = pack.bytes;
    auto before = read_kept_installation(root);
    if (pack.signed_by) {
        // The signature already kept with these bytes, or the one published beside them now.
        if (before && before->pack_manifest == pack.bytes && !before->pack_signature.empty()) {
            kept.pack_signature = before->pack_signature;
        } else if (auto sig = client.get(endpoints.pack_url() + ".minisig"); sig && sig->status == 200) {
            kept.pack_signature = std::move(sig->body);
        }
    }
    DigestCache digests(install_digests_path(root));
    const fs::path game_path = game_dir(root);
    for (const fs::path& file : undigested) {
        const std::string relative = file.lexically_relative(game_path).generic_string();
        if (auto sha1 = digests.digest(relative, file)) kept.digests[relative] = *sha1;
    }
    (void)digests.store(install_digests_path(root));
    if (auto written = keep_installation(root, kept); !written) {
        client.options().log.error("kept installation", written.error());
    }
}

// The play goes on from the installation kept by the last online check, every file of it and of
// its pack checked where it lies; nullopt when there is no such installation.
std::optional<Result<PreparedGame>> prepare_offline(const InstallContext& online, const fs::path& root,
                                                    EventSink& events, const SyncOptions& options,
                                                    const std::function<void(const InstallResult&)>& on_installed,
                                                    const Error& unavailable) {
    auto kept = read_kept_installation(root);
    if (!kept) return std::nullopt;
    const Log& log = online.client.options().log;
    const std::string since = local_date_time(kept->checked_at);
    log.write("offline: " + host_named_by(unavailable) + " cannot be reached (" + unavailable.chain_for_log() +
              "); starting from the installation verified " + since);
    const std::string label = "Hors ligne : installation vérifiée le " + since;
    emit_progress(events, "install", 0, 0, label);

    DocumentTrust trust = options.trust;
    trust.root = root;
    if (auto usable = check_kept_pack(*kept, trust, root, std::time(nullptr)); !usable) {
        return Result<PreparedGame>(Error(usable.error().message, unavailable));
    }
    auto manifest = parse_json(kept->pack_manifest);
    Result<Pack> pack = manifest ? Pack::from_json(*manifest) : Result<Pack>(manifest.error());
    if (!pack) return Result<PreparedGame>(Error(std::string(OFFLINE_REFUSED) + "le manifeste du pack conservé est illisible.", pack.error()));

    // Every file of the installation is checked: present, and of the digest its document gives (or
    // had at the last online check); a file whose key is unchanged is not read again.
    DigestCache digests(install_digests_path(root));
    std::optional<Error> refused;
    InstallContext ctx = online;
    const fs::path game_path = game_dir(root);
    ctx.on_file = [&](const fs::path& file, const DownloadCheck& check, bool present) -> Result<void> {
        const std::string relative = file.lexically_relative(game_path).generic_string();
        std::optional<std::string> expected = check.sha1;
        if (auto it = kept->digests.find(relative); !expected && it != kept->digests.end()) expected = it->second;
        std::optional<std::string> problem;
        if (!present) {
            problem = "fichier manquant : ";
        } else if (expected) {
            auto digest = digests.digest(relative, file);
            if (!digest || !digest_equal(*digest, *expected)) problem = "fichier modifié : ";
        }
        if (!problem) return ok();
        Error e(std::string(OFFLINE_REFUSED) + *problem + relative, unavailable);
        if (!refused) refused = e;
        return e;
    };
    SyncOptions verify = options;
    verify.verify_only = true;
    std::unique_ptr<GameInstall> game = GameInstall::from_documents(ctx, kept->version_document, kept->fabric_profile);
    PackSync sync(root, events, std::move(pack), verify);
    auto ran = run_steps(ctx.client, *game, sync, ctx.max_transfers, on_installed);
    (void)digests.store(install_digests_path(root));
    // A refusal wrapped by its step (a Fabric library's name) is shown as it was made; the outage
    // stays among the causes, for the support log.
    if (!ran) {
        Error e = refused ? *refused : std::move(ran).error();
        if (!e.cause) e.cause = std::make_shared<const Error>(unavailable);
        return Result<PreparedGame>(std::move(e));
    }
    auto synced = sync.finish();
    if (!synced) return Result<PreparedGame>(Error(synced.error().message, unavailable));
    log.write("offline: installation and pack verified");
    return Result<PreparedGame>(PreparedGame{game->result(), std::move(*synced), label});
}

}  // namespace

Result<PreparedGame> prepare_game(const HttpClient& client, const Endpoints& endpoints, const Platform& platform,
                                  const fs::path& root, EventSink& events, const SyncOptions& options,
                                  const std::function<void(const InstallResult&)>& on_installed) {
    DataRootLock lock = TRY(DataRootLock::acquire(root));
    TRY_VOID(prepare_install_dirs(root));
    // A pack update killed halfway is finished before anything reads the game directory.
    TRY_VOID(finish_interrupted_pack_update(root));
    // Files without a digest in their documents, whose digest is kept for a start without the network.
    std::set<fs::path> undigested;
    InstallContext ctx{client, endpoints, platform, game_dir(root), events, options.max_transfers};
    ctx.on_file = [&](const fs::path& file, const DownloadCheck& check, bool) -> Result<void> {
        if (!check.sha1) undigested.insert(file);
        return ok();
    };

    // The pack manifest depends on nothing: it comes while the game's documents do. A failure of
    // those ends it at once rather than waiting for it.
    auto cancellation = std::make_shared<Cancellation>();
    auto pack_manifest = std::async(std::launch::async, [&, side = client.with_cancellation(cancellation)] {
        return fetch_pack_for_sync(side, endpoints, root, options);
    });
    const CancelOnReturn cancel_pack(*cancellation);
    auto documents = GameInstall::fetch_documents(ctx);
    if (!documents) {
        if (documents.error().host_unavailable()) {
            cancellation->cancel();
            if (auto offline = prepare_offline(ctx, root, events, options, on_installed, documents.error())) return std::move(*offline);
        }
        return std::move(documents).error();
    }
    std::unique_ptr<GameInstall> game = std::move(*documents);
    Result<Pack> manifest = pack_manifest.get();
    // A host that cannot be reached now: the last verified installation, when there is one.
    std::optional<Error> unavailable = game->document_error();
    if (unavailable && !unavailable->host_unavailable()) unavailable.reset();
    if (!unavailable && !manifest && manifest.error().host_unavailable()) unavailable = manifest.error();
    if (unavailable) {
        if (auto offline = prepare_offline(ctx, root, events, options, on_installed, *unavailable)) return std::move(*offline);
    }

    std::optional<Pack> kept_pack;
    if (manifest) {
        kept_pack.emplace();
        kept_pack->name = manifest->name;
        kept_pack->version = manifest->version;
        kept_pack->signed_by = manifest->signed_by;
        kept_pack->bytes = manifest->bytes;
    }
    PackSync pack(root, events, std::move(manifest), options);
    TRY_VOID(run_steps(client, *game, pack, ctx.max_transfers, on_installed));
    SyncReport synced = TRY(pack.finish());
    if (kept_pack) keep_documents(client, endpoints, root, *game, *kept_pack, undigested);
    return PreparedGame{game->result(), std::move(synced)};
}

}  // namespace torvane
