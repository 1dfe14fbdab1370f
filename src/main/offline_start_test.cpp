// A play while a host is down goes on from the last installation verified online, after checking
// every file of it; what no longer matches refuses the start.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "fakes/game_mirror.h"
#include "fakes/pack_mirror.h"
#include "fakes/signing.h"
#include "fakes/test_env.h"
#include "main/kept_installation.h"
#include "main/prepare_game.h"
#include "trust/document_sequences.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using fakes::GameMirror;
using fakes::PackMirror;

// Runs prepare_game against local fake servers, first online so that an installation is kept, then
// with one document's host replaced, and checks whether the start goes on or which message refuses
// it. Each test gets its own servers, pack and data root from the fixture. An outage is made by
// calling prepare with a changed copy of the endpoints, and damage by writing under the root
// between the two runs. The online run has to come first: with nothing kept, prepare_offline
// returns nullopt and the outage itself is the error. The last test skips it, since it checks
// cancellation instead.
class Labels : public EventSink {
public:
    void emit(std::string_view event, const Json& payload) override {
        // Other events are dropped before the payload is read, because at() throws when the label
        // is missing.
        if (event != "progress") return;
        std::lock_guard lock(m_mutex);
        m_labels.push_back(payload.at("label").get<std::string>());
    }
    bool saw(std::string_view start) const {
        std::lock_guard lock(m_mutex);
        for (const std::string& l : m_labels)
            if (l.starts_with(start)) return true;
        return false;
    }

private:
    // Lets reports be added on one thread while saw() reads on another; mutable because saw() is
    // const.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_labels;
};

// The first three count as an outage and lead to the kept installation; a 404 is an answer from a
// working host and keeps its own error. The traces print these as numbers, so Hang shows as 2.
enum class Down { Refused, Status503, Hang, Status404 };

class OfflineStart : public ::testing::Test {
protected:
    OfflineStart() : game(server, GameMirror::Options{.assets = 12}), pack(server), root(dir.path() / "root") {
        pack.add_sample_mods(4).add("config/torvane.txt", "x=1");
        // All five services share one server, so with_down can swap a single field and leave the
        // others answering.
        for (std::string* e : {&endpoints.mojang_meta, &endpoints.assets, &endpoints.fabric_meta,
                               &endpoints.fabric_maven, &endpoints.content})
            *e = server.url();
        HttpClient::Options options;
        // A host that stops answering is given up after a second.
        options.stall_timeout_seconds = 1;
        // Replaces the default client built by the member initialiser.
        client = *HttpClient::create(options);
    }

    Result<PreparedGame> prepare(const Endpoints& e, EventSink& events, SyncOptions options = {}) {
        return prepare_game(client, e, Platform::linux(), root, events, options);
    }
    // Writes the kept installation that the offline cases start from; its progress reports are
    // thrown away.
    Result<PreparedGame> online(SyncOptions options = {}) {
        Labels events;
        return prepare(endpoints, events, options);
    }
    // The endpoints with one host out of service in the way `how` says, for the document at `path`.
    Endpoints with_down(std::string Endpoints::*host, const std::string& path, Down how) {
        Endpoints e = endpoints;
        switch (how) {
            // Returns here because the assignment after the switch would put the address of `down`
            // over the refused one.
            case Down::Refused: e.*host = fakes::refused_url(); return e;
            case Down::Status503: down.serve(path, "busy", "text/plain", 503); break;
            case Down::Status404: down.serve(path, "gone", "text/plain", 404); break;
            // The 2s must stay above the client's one-second stall limit, or this would no longer
            // act as a hang.
            case Down::Hang: down.serve_trickle(path, 100, 2s); break;
        }
        // The whole service moves to `down`, which lives as long as the test. A later call for the
        // same path relies on its new answer replacing the earlier one, as when Hang follows
        // Status503.
        e.*host = down.url();
        return e;
    }
    // Changes the kept document on disk, where the next prepare reads it. Needs an earlier online
    // run, since the parse result is dereferenced unchecked.
    void edit_kept(const std::function<void(Json&)>& edit) {
        Json kept = *parse_json(fakes::read_text(kept_installation_path(root)));
        edit(kept);
        fakes::write_text(kept_installation_path(root), dump_compact(kept));
    }

    // Must stay declared before `game` and `pack`, which are built from `server`: members are
    // constructed in declaration order, whatever the initialiser list says. The same holds for
    // `dir` and `root`.
    fakes::FakeServer server, down;
    GameMirror game;
    PackMirror pack;
    fakes::TempDir dir;
    fs::path root;
    Endpoints endpoints = Endpoints::defaults();
    HttpClient client = *HttpClient::create();
};

TEST_F(OfflineStart, EachHostDownInTurnStartsFromTheVerifiedInstallation) {
    ASSERT_TRUE(online());
    // Checked apart from the run's success, because keep_documents merely logs a failure to write
    // this file.
    ASSERT_TRUE(fs::exists(kept_installation_path(root)));
    struct Host {
        const char* what;
        std::string Endpoints::*host;
        std::string path;
    } hosts[] = {
        {"version manifest", &Endpoints::mojang_meta, GameMirror::MANIFEST_PATH},
        {"Fabric profile", &Endpoints::fabric_meta, GameMirror::PROFILE_PATH},
        {"pack manifest", &Endpoints::content, PackMirror::MANIFEST_PATH},
    };
    for (const Host& h : hosts) {
        // Nine offline starts use the one online run above, so each must also leave the
        // installation fit for the next.
        for (Down how : {Down::Refused, Down::Status503, Down::Hang}) {
            SCOPED_TRACE(std::string(h.what) + " " + std::to_string(static_cast<int>(how)));
            Labels events;
            auto prepared = prepare(with_down(h.host, h.path, how), events);
            ASSERT_TRUE(prepared) << prepared.error().chain();
            // The date and time that follow vary from run to run, so the prefix alone is compared.
            EXPECT_TRUE(prepared->offline.starts_with("Hors ligne : installation vérifiée le ")) << prepared->offline;
            EXPECT_TRUE(events.saw("Hors ligne : installation vérifiée le "));
            EXPECT_EQ(prepared->install.main_class, GameMirror::MAIN_CLASS);
            EXPECT_EQ(prepared->pack.files, pack.files().size());
            EXPECT_EQ(prepared->pack.downloaded, 0u);
        }
    }
}

TEST_F(OfflineStart, WhatNoLongerMatchesRefusesTheStart) {
    const std::string library = "libraries/org/lwjgl/lwjgl/3.4.1/lwjgl-3.4.1.jar";
    // With no digest in its document, a change is noticed through kept->digests, which
    // keep_documents filled during the online run.
    const std::string fabric_library = "libraries/net/fabricmc/fabric-loader/0.19.3/fabric-loader-0.19.3.jar";
    struct Case {
        const char* what;
        std::function<void()> spoil;
        std::string error;  // the start of the message
        Down how = Down::Status503;
    } cases[] = {
        {"a changed jar", [&] { fakes::write_text(root / "game/mods/mod-001.jar", "changed"); },
         "Démarrage hors ligne refusé : fichier modifié : mods/mod-001.jar"},
        {"a deleted library", [&] { fs::remove(root / "game" / library); },
         "Démarrage hors ligne refusé : fichier manquant : " + library},
        {"a changed Fabric library (no published digest)",
         [&] { fakes::write_text(root / "game" / fabric_library, "changed"); },
         "Démarrage hors ligne refusé : fichier modifié : " + fabric_library},
        {"an unlisted jar", [&] { fakes::write_text(root / "game/mods/planted.jar", "p"); },
         "Démarrage hors ligne refusé : mod non listé dans le pack : mods/planted.jar"},
        {"an expired kept manifest",
         [&] {
             // The kept manifest is JSON text stored as a string inside the kept JSON, hence the
             // second parse and dump.
             edit_kept([](Json& kept) {
                 Json manifest = *parse_json(kept["pack_manifest"].get<std::string>());
                 // The expected message stops before the hour; noon UTC is still the 31st in zones
                 // less than 12 hours from UTC.
                 manifest["expires"] = "2020-01-31T12:00:00Z";
                 kept["pack_manifest"] = dump_compact(manifest);
             });
         },
         "Démarrage hors ligne refusé : le manifeste du pack conservé a expiré le 31/01/2020 à "},
        {"no online check for 15 days",
         [&] { edit_kept([](Json& kept) { kept["checked_at"] = std::time(nullptr) - 15 * 24 * 3600; }); },
         "Démarrage hors ligne refusé : aucune vérification en ligne depuis le "},
        // A document that is gone is no outage: its own error, nothing from the kept installation.
        {"a 404 instead of an outage", [] {}, "HTTP status client error (404", Down::Status404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A planted jar or an edited kept document would otherwise carry over into the next case.
        fs::remove_all(root);
        ASSERT_TRUE(online());
        c.spoil();
        Labels events;
        auto prepared = prepare(with_down(&Endpoints::mojang_meta, GameMirror::MANIFEST_PATH, c.how), events);
        ASSERT_FALSE(prepared);
        EXPECT_TRUE(prepared.error().message.starts_with(c.error)) << prepared.error().chain();
        // The refusal keeps the outage among its causes, for the support log.
        if (c.how != Down::Status404) {
            EXPECT_TRUE(prepared.error().host_unavailable()) << prepared.error().chain();
        }
    }
}

// The files of initial entries are the player's: edited, deleted, or a jar the pack has since
// dropped, none of them refuses a start without the network, and none is touched.
TEST_F(OfflineStart, ThePlayersInitialFilesDoNotRefuseTheStart) {
    pack.add("options.txt", "fov:70\n").add("config/map.toml", "zoom = 1\n").add("mods/minimap.jar", "MINIMAP");
    for (const char* path : {"options.txt", "config/map.toml", "mods/minimap.jar"}) pack.set_initial(path);
    ASSERT_TRUE(online());
    // The second online run keeps a manifest without the minimap, so its jar is now unlisted in
    // mods. An unlisted jar normally refuses the start, as mods/planted.jar does above; this one
    // must not.
    pack.set_version("2.0").remove("mods/minimap.jar");
    ASSERT_TRUE(online());
    fakes::write_text(root / "game/options.txt", "fov:95\n");
    fs::remove(root / "game/config/map.toml");

    Labels events;
    auto prepared = prepare(with_down(&Endpoints::mojang_meta, GameMirror::MANIFEST_PATH, Down::Status503), events);
    ASSERT_TRUE(prepared) << prepared.error().chain();
    EXPECT_FALSE(prepared->offline.empty());
    EXPECT_EQ(fakes::read_text(root / "game/options.txt"), "fov:95\n");
    // The offline run verifies without putting files back, so the deleted file stays deleted.
    EXPECT_FALSE(fs::exists(root / "game/config/map.toml"));
    EXPECT_EQ(fakes::read_text(root / "game/mods/minimap.jar"), "MINIMAP");
}

// A build that pins keys checks the kept manifest's signature again, and against the sequence
// recorded since.
TEST_F(OfflineStart, TheKeptManifestIsVerifiedAgainWithThePinnedKeys) {
    // Both keys are pinned but `key` signs the pack. The mismatch case signs with `other` over the
    // manifest plus one space, so it fails on the bytes and not on an unknown key.
    fakes::SigningKey key, other;
    SyncOptions options;
    options.trust.keys = std::make_shared<const TrustedKeys>(
        *TrustedKeys::parse(key.pinned_line() + "\n" + other.pinned_line() + "\n", "test"));
    // The 3 must stay below the 4 that the last case records, so that the kept manifest counts as
    // older.
    pack.sign_with(key, 3);
    // Moves the content address for the offline run alone. The kept pack_url is still that of the
    // online run, which is why the last case builds its record key from `endpoints`.
    const Endpoints pack_down = with_down(&Endpoints::content, PackMirror::MANIFEST_PATH, Down::Status503);
    struct Case {
        const char* what;
        std::function<void()> spoil;
        std::string error;  // empty: the start goes on
    } cases[] = {
        {"verified", [] {}, ""},
        {"a signature that does not match",
         [&] { edit_kept([&](Json& kept) { kept["pack_signature"] = other.sign(kept["pack_manifest"].get<std::string>() + " "); }); },
         "Démarrage hors ligne refusé : la signature du manifeste du pack conservé ne passe plus (signature invalide"},
        {"no signature kept", [&] { edit_kept([](Json& kept) { kept["pack_signature"] = ""; }); },
         "Démarrage hors ligne refusé : la signature du manifeste du pack conservé ne passe plus (aucune signature"},
        {"a newer manifest seen since",
         [&] { ASSERT_TRUE(accept_sequence(root, sequence_record_key("pack", "", endpoints.pack_url()), 4, "newer")); },
         "Démarrage hors ligne refusé : la signature du manifeste du pack conservé ne passe plus ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root);
        // The keys are needed here too: keep_documents stores a signature when the pack has
        // signed_by set.
        ASSERT_TRUE(online(options));
        c.spoil();
        Labels events;
        auto prepared = prepare(pack_down, events, options);
        if (c.error.empty()) {
            ASSERT_TRUE(prepared) << prepared.error().chain();
            EXPECT_FALSE(prepared->offline.empty());
        } else {
            ASSERT_FALSE(prepared);
            EXPECT_TRUE(prepared.error().message.starts_with(c.error)) << prepared.error().chain();
        }
    }
}

// The version manifest fails while the Fabric profile and the pack manifest hang: the failure is
// told while they still hang, not once they end.
TEST_F(OfflineStart, AnEarlyFailureEndsTheSideFetches) {
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    // Counted by the server threads and read by both the manifest handler and the test thread.
    std::atomic<int> hanging{0};
    auto hang = [&](const httplib::Request&, httplib::Response& res) {
        // Counted before the wait, so the manifest handler can see 2 while both requests are held.
        ++hanging;
        std::unique_lock lock(mutex);
        // Ends by itself after a while, so that the old behaviour shows as a late failure.
        released_cv.wait_for(lock, 20s, [&] { return released; });
        --hanging;
        res.set_content("{}", "application/json");
    };
    // Each on a host of its own, so that no request waits for another's connection.
    fakes::FakeServer fabric_host, pack_host;
    fabric_host.route("GET", GameMirror::PROFILE_PATH, hang);
    pack_host.route("GET", PackMirror::MANIFEST_PATH, hang);
    Endpoints e = endpoints;
    e.fabric_meta = fabric_host.url();
    e.content = pack_host.url();
    // The manifest fails once both side fetches have come.
    server.route("GET", GameMirror::MANIFEST_PATH, [&](const httplib::Request&, httplib::Response& res) {
        // Waits at most 2000 times 5 ms, about 10 s, which is under the 20 s after which a held
        // request ends by itself.
        for (int waited = 0; hanging.load() < 2 && waited < 2000; ++waited) std::this_thread::sleep_for(5ms);
        res.status = 500;
        res.set_content("broken", "text/plain");
    });
    HttpClient::Options options;
    // Longer than the 20 s hold: with the fixture's one-second limit the client would give up the
    // held requests by itself, and cancellation would not be what is tested.
    options.stall_timeout_seconds = 60;
    client = *HttpClient::create(options);

    Labels events;
    auto prepared = prepare(e, events);
    // Read before the release below, after which the handlers count back down to 0.
    const int still_hanging = hanging.load();
    {
        std::lock_guard lock(mutex);
        // Set under the mutex so that a handler between testing the flag and going to sleep cannot
        // miss the notification.
        released = true;
    }
    released_cv.notify_all();
    // The assertions come after the release because a failed ASSERT returns at once and would
    // leave the handlers waiting out their 20 s.
    ASSERT_FALSE(prepared);
    EXPECT_TRUE(prepared.error().message.starts_with("HTTP status server error (500")) << prepared.error().chain();
    EXPECT_EQ(still_hanging, 2) << "the failure waited for the side fetches";
    fabric_host.stop();
    pack_host.stop();
}

}  // namespace
}  // namespace torvane
