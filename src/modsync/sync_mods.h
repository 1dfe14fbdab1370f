#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <memory>

#include "core/download_batch.h"
#include "core/endpoints.h"
#include "core/error.h"
#include "core/events.h"
#include "core/http_client.h"
#include "core/paths.h"
#include "modsync/pack.h"
#include "trust/signed_document.h"

namespace torvane {

// How every refusal of a start without the network begins.
inline constexpr const char* OFFLINE_REFUSED = "Démarrage hors ligne refusé : ";

// What one synchronisation did.
struct SyncReport {
    std::string version;      // the pack version now recorded
    uint64_t downloaded = 0;  // files fetched (missing or different)
    uint64_t deleted = 0;     // stale jars removed from game/mods (attempts, a failed removal counts)
    uint64_t files = 0;       // entries of the pack manifest
};

struct SyncOptions {
    // The self-check's wording: a manifest whose body cannot be read or is not a valid pack
    // fails with "pack Torvane illisible: " + the reader's text (transport and status failures
    // keep their own text).
    bool selftest_wording = false;
    // Downloads in flight at once.
    size_t max_transfers = default_max_transfers();
    // A start without the network: nothing is fetched, deleted or recorded; the files are
    // checked where they lie, and a file missing or different from its entry, or a jar of
    // game/mods that the pack does not name, fails with OFFLINE_REFUSED + what and which. The
    // files of initial entries are the player's: neither an edited nor a missing one refuses.
    bool verify_only = false;
    // The keys the manifest is checked against (the build's by default) and who hears of a
    // verified one; fetch_pack_for_sync sets its root.
    DocumentTrust trust = {};
};

// The pack manifest as the synchronisation fetches it: endpoints.pack_url(), checked against
// options.trust (with the data root's sequence record), with the self-check's wording when asked.
// It does not call options.trust.on_verified: PackSync's manifest step does, at the manifest's turn.
Result<Pack> fetch_pack_for_sync(const HttpClient& client, const Endpoints& endpoints, const fs::path& root,
                                 const SyncOptions& options);

// Brings the game directory under `root` in line with the published pack, as steps of a batch
// beside the installation's: every entry missing or with another digest is downloaded (streamed
// to a temporary file, hashed on the way, kept under a staged name beside its final path when its
// digest matches), and only once every one is verified are they all renamed into place, the jars
// of game/mods that the pack no longer lists removed (top level only: never one an initial entry
// gave, see modsync/initial_files.h), and the pack's name and version recorded in
// "installed_pack.json", through a journal that the next run finishes when this one is killed
// among the renames (modsync/pack_update.h). Progress goes to `events` with phase "mods". A file
// already present is read and hashed only when its key (device, inode, size, times) differs from
// the one recorded beside the installed-pack record (modsync/digest_cache.h); the check of an
// unchanged pack costs a stat per file. An initial entry (Mod::initial) is downloaded only when
// nothing stands at its path; a file there is the player's and is neither read nor replaced.
//
// Errors, from the steps or from finish(): the first failure ends the synchronisation (no file of
// the new pack put in place, no deletion, record unchanged): the file-system error, the manifest
// fetch's error, an entry path that is empty, absolute or climbs out with ".." or holds a control
// character, the HTTP client's text for a failed download, or "hash invalide pour " + path +
// " (fichier corrompu)" (also for a body of another size or SHA-256 than the entry gives). Until
// the renames every file of the previous pack stays as it was. A manifest refused by its signature
// (a build that trusts keys) fails before anything is downloaded, deleted or recorded.
//
// REQUIRES: the caller holds DataRootLock for `root` (core/data_root_lock.h) around the
// installation and the whole synchronisation, so no other one writes the same files at once.
// Blocks; run it from a task, never from the UI thread.
class PackSync {
public:
    // `fetched` is fetch_pack_for_sync's result. Removes the temporaries a killed run left in
    // game/mods, and starts hashing the files present (on worker threads) at once.
    PackSync(const fs::path& root, EventSink& events, Result<Pack> fetched, const SyncOptions& options);
    ~PackSync();
    PackSync(const PackSync&) = delete;
    PackSync& operator=(const PackSync&) = delete;

    // The manifest's turn: "Récupération du manifeste…", then its signer told to
    // options.trust.on_verified, or the fetch's error.
    StepList manifest_step();
    // One step per entry of the pack (none when the manifest failed). They borrow this object.
    StepList file_steps();
    // Transfers in flight at once for file_steps(): 1 when two entries name one file (the second
    // checks what the first wrote).
    size_t max_transfers() const;
    // Whether file_steps() must run after every earlier step is complete, in a batch of their own:
    // one at a time (above), or an entry in a folder that the installation fills.
    bool needs_own_batch() const;
    // Once every step has finished: puts the staged files in place, removes the jars of game/mods
    // that the pack no longer names, records the pack and the digests (modsync/pack_update.h),
    // reports "Mods à jour". Fails, leaving the previous pack as it was, when a staged file cannot
    // go in place (a directory stands there) or the journal cannot be written; a kill after the
    // journal's commit is finished by the next run.
    Result<SyncReport> finish();

private:
    struct State;
    std::unique_ptr<State> m;
};

}  // namespace torvane
