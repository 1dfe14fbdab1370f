/*
 * Runs synchronisations against a fake server that publishes a pack, and compares the report, the
 * progress lines, the files on disk and the record with what is expected. The fixture's sync()
 * drives the steps in the order they need; a test shapes the pack, puts files in a temporary game
 * directory, calls sync() and often calls it again to see what the next run makes of the result.
 * The recorded lines and the server's log pile up across runs, so they are emptied before a run
 * whose reports or requests are compared. One test reads the installed-pack record alone, without
 * a synchronisation.
 */
#include "modsync/sync_mods.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/data_root_lock.h"
#include "core/files.h"
#include "fakes/pack_mirror.h"
#include "fakes/signing.h"
#include "fakes/test_env.h"
#include "modsync/digest_cache.h"
#include "modsync/file_opens_for_test.h"
#include "modsync/installed_pack.h"
#include "modsync/pack_update.h"

namespace torvane {
namespace {

using fakes::PackMirror;
using Fault = PackMirror::Fault;

// Turns each progress event into one line that a test can compare as text: done 0, total 4 and
// label "Vérification a.jar" become "0/4 Vérification a.jar". The mutex lets emit() and take() be
// called from different threads.
class RecordingSink : public EventSink {
public:
    void emit(std::string_view event, const Json& payload) override {
        std::lock_guard lock(m_mutex);
        // The expectations sit here so that every run is held to them, even in tests that never
        // look at the lines. They do not stop the test: the line is still recorded.
        EXPECT_EQ(event, "progress");
        EXPECT_EQ(payload["phase"], "mods");
        m_lines.push_back(std::to_string(payload["done"].get<uint64_t>()) + "/" +
                          std::to_string(payload["total"].get<uint64_t>()) + " " +
                          payload["label"].get<std::string>());
    }
    // Hands over the lines and leaves an empty list, so the next call returns only what was
    // reported in between. Called for its effect alone, it drops the reports of an earlier run.
    std::vector<std::string> take() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_lines, {});
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};


// One server, one published pack and one data root per test. The server, the pack and the data
// root keep their state between calls of sync(), which is what lets a test play a second run on
// the results of the first; tests that loop over cases remove the root themselves.
class SyncMods : public ::testing::Test {
protected:
    // Only paths are set here; the game directory appears when put() or sync() makes it. The
    // content endpoint is pointed at the fake server so that the manifest is fetched from there.
    SyncMods() : pack(server), root(tmp / "root"), game(root / "game"), mods(root / "game" / "mods") {
        endpoints = Endpoints::defaults();
        endpoints.content = server.url();
    }

    // The synchronisation alone, as the play runs it after the installation (main/prepare_game.cpp):
    // under the data root's lock, the manifest's step, then the files' steps (in a batch of their
    // own when they need one), then finish().
    Result<SyncReport> sync(SyncOptions options = {}) {
        // Declared before the PackSync, so it is released after it: when a step fails, the
        // destructor that undoes the staged files still runs under the lock.
        DataRootLock lock = TRY(DataRootLock::acquire(root));
        TRY_VOID(ensure_dirs(root));
        // This local hides the fixture's `pack`, the published one. A failed fetch does not return
        // here: it is handed to PackSync, whose constructor first settles an interrupted update,
        // and comes out as the error of the manifest's step.
        PackSync pack(root, events, fetch_pack_for_sync(client, endpoints, root, options), options);
        std::vector<StepList> steps = {pack.manifest_step()};
        if (pack.needs_own_batch()) {
            // The manifest's step is run to its end alone, then taken off the list so that it is
            // not reported twice. The files' batch below uses PackSync's own limit, which is 1
            // when two entries share a target, whatever the options ask for.
            TRY_VOID(run_download_batch(client, steps, options.max_transfers));
            steps.clear();
        }
        steps.push_back(pack.file_steps());
        TRY_VOID(run_download_batch(client, steps, pack.max_transfers()));
        return pack.finish();
    }
    std::string record() const { return fakes::read_text(root / "installed_pack.json"); }
    // Files under a staged name anywhere in the data root.
    std::vector<std::string> staged_files() const {
        std::vector<std::string> found;
        std::error_code ec;
        // The error code keeps a missing root from throwing: the iterator is then at its end and
        // the list is empty.
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            if (it->path().filename().string().ends_with(".torvane-staged")) found.push_back(it->path().string());
        return found;
    }
    // Writes under the game directory without going through a synchronisation, as a player or an
    // older pack would have left the file. The parents are made first because a test may call this
    // before any run has created them.
    void put(const std::string& rel, const std::string& text) {
        fs::create_directories((game / rel).parent_path());
        fakes::write_text(game / rel, text);
    }

    // The order matters, since members are built from top to bottom: the pack takes the server,
    // and the paths are derived from the temporary directory.
    fakes::FakeServer server;
    PackMirror pack;
    fakes::TempDir tmp;
    fs::path root, game, mods;
    Endpoints endpoints;
    HttpClient client = *HttpClient::create();
    RecordingSink events;
};

TEST_F(SyncMods, DownloadsThenRecognisesEveryKindOfEntry) {
    pack.set_name("Pack T").set_version("2.0");
    pack.add("mods/a.jar", "AAA")
        .add("mods/sub/b.jar", "BBB")
        .add("config/c.toml", "CCC")
        .add("mods/D.jar", "DDD")
        .upper_case_digest("mods/D.jar");
    put("mods/a.jar", "old content");  // present but different: replaced

    auto report = sync();
    ASSERT_TRUE(report) << report.error().chain();
    EXPECT_EQ(report->version, "2.0");
    // The replaced a.jar and the three absent files.
    EXPECT_EQ(report->downloaded, 4u);
    EXPECT_EQ(report->deleted, 0u);
    EXPECT_EQ(report->files, 4u);
    // Lines come in pack order, and the count is of the entries before the current one: the first
    // of four shows 0/4, and 4/4 is left for the closing line. The manifest counts on its own as
    // 0/1. An entry reports its check before its download, because the check is what decides on
    // the download.
    EXPECT_EQ(events.take(), (std::vector<std::string>{
                                 "0/1 Récupération du manifeste…",
                                 "0/4 Vérification a.jar",
                                 "0/4 Téléchargement a.jar",
                                 "1/4 Vérification b.jar",
                                 "1/4 Téléchargement b.jar",
                                 "2/4 Vérification c.toml",
                                 "2/4 Téléchargement c.toml",
                                 "3/4 Vérification D.jar",
                                 "3/4 Téléchargement D.jar",
                                 "4/4 Mods à jour",
                             }));
    for (const auto& f : pack.files()) EXPECT_EQ(fakes::read_text(game / f.path), f.content) << f.path;
    EXPECT_EQ(record(), R"({"name":"Pack T","version":"2.0"})");

    // Second run: one digest per file and no download; the record is written again.
    server.clear_log();
    // With the record gone, its return shows that a run with nothing staged still writes it:
    // finish() then calls apply_pack_update() with no files to rename.
    fs::remove(root / "installed_pack.json");
    report = sync();
    ASSERT_TRUE(report) << report.error().chain();
    EXPECT_EQ(report->downloaded, 0u);
    EXPECT_EQ(pack.file_requests(), 0u);
    EXPECT_EQ(events.take(), (std::vector<std::string>{
                                 "0/1 Récupération du manifeste…",
                                 "0/4 Vérification a.jar",
                                 "1/4 Vérification b.jar",
                                 "2/4 Vérification c.toml",
                                 "3/4 Vérification D.jar",
                                 "4/4 Mods à jour",
                             }));
    EXPECT_EQ(record(), R"({"name":"Pack T","version":"2.0"})");
}

// Counts how often files are opened, since the reports cannot tell a cached digest from one just
// computed: both runs print the same lines.
TEST_F(SyncMods, AnUnchangedPackIsCheckedWithoutReadingItsFiles) {
    pack.add("mods/a.jar", "AAA").add("mods/sub/b.jar", "BBB").add("config/c.toml", "CCC");
    ASSERT_TRUE(sync());
    // Files written a moment ago are not trusted by their key yet (see DigestCache).
    std::this_thread::sleep_for(DigestCache::DEFAULT_SETTLE + std::chrono::milliseconds(200));
    // Watching starts after the first synchronisation, so its downloads are not counted. Each
    // directory that holds a file of the pack is named, the subdirectory too.
    testing_support::FileOpens opens({mods, mods / "sub", game / "config"});
    ASSERT_TRUE(opens.watching());
    const std::vector<std::string> checks = {
        "0/1 Récupération du manifeste…", "0/3 Vérification a.jar", "1/3 Vérification b.jar",
        "2/3 Vérification c.toml",        "3/3 Mods à jour",
    };
    // The first pass reads the three files once and records their keys, now old enough to be
    // relied on; the next two find the same keys and open nothing.
    for (size_t expected_opens : {3, 0, 0}) {
        events.take();
        auto report = sync();
        ASSERT_TRUE(report) << report.error().chain();
        EXPECT_EQ(report->downloaded, 0u);
        EXPECT_EQ(opens.take().size(), expected_opens);
        EXPECT_EQ(events.take(), checks);  // the reports of a check that reads every file
    }

    // Same size, modification time put back: the status-change time moved, so it is read again,
    // found different and downloaded.
    const auto mtime = fs::last_write_time(mods / "a.jar");
    fakes::write_text(mods / "a.jar", "XXX");
    fs::last_write_time(mods / "a.jar", mtime);
    // Drops the open made by write_text() above, so that what is counted next belongs to the
    // synchronisation.
    opens.take();
    auto report = sync();
    ASSERT_TRUE(report) << report.error().chain();
    EXPECT_EQ(report->downloaded, 1u);
    auto opened = opens.take();
    // Exactly one open, for the digest. The download does not add another: it arrives under the
    // staged name, and a rename opens nothing.
    EXPECT_EQ(std::count(opened.begin(), opened.end(), "a.jar"), 1) << opened.size();
    EXPECT_EQ(std::count(opened.begin(), opened.end(), "b.jar") + std::count(opened.begin(), opened.end(), "c.toml"), 0);
    EXPECT_EQ(fakes::read_text(mods / "a.jar"), "AAA");
}

// Every file of the pack is installed beforehand, so the run downloads nothing and the deletion
// pass is seen alone.
TEST_F(SyncMods, DeletionPassRemovesOnlyUnlistedTopLevelJars) {
    pack.add("mods/keep.jar", "K").add("mods/sub/nested.jar", "N").add("config/cfg.jar", "C");
    pack.install_into(game);
    // Names are kept without their directory: "mods/sub/nested.jar" puts "nested.jar" in the set,
    // which also protects this one at the top. "config/cfg.jar" lies outside mods, so its name is
    // not added and mods/cfg.jar goes.
    put("mods/nested.jar", "same name as a listed jar in a subdirectory");
    put("mods/cfg.jar", "a config entry outside mods/ protects nothing");
    put("mods/stale.jar", "s");
    put("mods/UPPER.JAR", "u");
    put("mods/notes.txt", "t");
    put("mods/old/inner.jar", "jars in subdirectories stay");
    fs::create_directories(mods / "folder.jar");

    auto report = sync();
    ASSERT_TRUE(report) << report.error().chain();
    EXPECT_EQ(report->downloaded, 0u);
    // stale.jar, cfg.jar, and the attempt on the directory named like a jar.
    EXPECT_EQ(report->deleted, 3u);
    EXPECT_FALSE(fs::exists(mods / "stale.jar"));
    EXPECT_FALSE(fs::exists(mods / "cfg.jar"));
    // UPPER.JAR stays because the ending is compared with its case, old/inner.jar because only the
    // top level is listed, and folder.jar because unlink() fails on a directory. The last is still
    // in the count above, which is taken before the removals.
    for (const char* kept : {"keep.jar", "nested.jar", "UPPER.JAR", "notes.txt", "old/inner.jar", "sub/nested.jar",
                             "folder.jar"}) {
        EXPECT_TRUE(fs::exists(mods / kept)) << kept;
    }
    EXPECT_TRUE(fs::exists(game / "config" / "cfg.jar"));
}

// An initial entry is written when nothing stands at its path; from then on the file is the
// player's: later packs neither replace it (whatever they publish for it) nor remove its jar when
// they drop it. Taking the mark off gives the file back to the pack.
TEST_F(SyncMods, InitialEntriesAreWrittenWhenAbsentThenLeftToThePlayer) {
    pack.set_version("1.0")
        .add("options.txt", "fov:70\n")
        .add("config/map/client.toml", "zoom = 1\n")
        .add("mods/minimap.jar", "MINIMAP 1")
        .add("mods/core.jar", "CORE 1");
    for (const char* path : {"options.txt", "config/map/client.toml", "mods/minimap.jar"}) pack.set_initial(path);
    auto report = sync();
    ASSERT_TRUE(report) << report.error().chain();
    EXPECT_EQ(report->downloaded, 4u);
    for (const auto& f : pack.files()) EXPECT_EQ(fakes::read_text(game / f.path), f.content) << f.path;

    // One initial file is edited and another removed. The edit has to survive every later pack,
    // while the removed file counts as absent and is written anew by the next run.
    const std::string edited = "fov:95\nkey_key.chat:key.keyboard.y\n";
    put("options.txt", edited);
    fs::remove(game / "config/map/client.toml");
    // The steps build on one another: each publishes a change to the pack and runs on the files
    // the previous step left, so their order cannot be changed freely. `files` names only the
    // paths worth checking after that step.
    struct Step {
        const char* what;
        std::function<void()> publish;
        uint64_t downloaded;
        std::map<std::string, std::optional<std::string>> files;  // nullopt: absent
    } steps[] = {
        {"every entry changed",
         [&] {
             // Of four changed entries two are downloaded: core.jar, which belongs to the pack,
             // and client.toml, which was removed above. options.txt and minimap.jar are initial
             // and present, so the new contents are not fetched.
             pack.set_version("2.0").add("options.txt", "fov:80\n").add("config/map/client.toml", "zoom = 2\n");
             pack.add("mods/minimap.jar", "MINIMAP 2").add("mods/core.jar", "CORE 2");
         },
         2,
         {{"options.txt", edited}, {"config/map/client.toml", "zoom = 2\n"}, {"mods/minimap.jar", "MINIMAP 1"},
          {"mods/core.jar", "CORE 2"}}},
        {"the minimap dropped",
         [&] { pack.set_version("3.0").add("options.txt", "fov:85\n").remove("mods/minimap.jar"); },
         0,
         {{"options.txt", edited}, {"mods/minimap.jar", "MINIMAP 1"}, {"mods/core.jar", "CORE 2"}}},
        {"options.txt without the mark", [&] { pack.set_version("4.0").set_initial("options.txt", false); }, 1,
         {{"options.txt", "fov:85\n"}, {"mods/minimap.jar", "MINIMAP 1"}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.publish();
        server.clear_log();
        report = sync();
        ASSERT_TRUE(report) << report.error().chain();
        EXPECT_EQ(report->downloaded, step.downloaded);
        EXPECT_EQ(pack.file_requests(), step.downloaded);
        // Stays 0 even when minimap.jar leaves the pack: the recorded initial files that still
        // exist add their names to the kept jars before the stale ones are listed.
        EXPECT_EQ(report->deleted, 0u);
        for (const auto& [path, content] : step.files) {
            const bool there = fs::exists(game / path);
            EXPECT_EQ(there ? std::optional(fakes::read_text(game / path)) : std::nullopt, content) << path;
        }
        EXPECT_EQ(staged_files(), std::vector<std::string>{});
    }
    // A jar given that way stays the player's until a pack names it again without the mark.
    pack.set_version("5.0").add("mods/minimap.jar", "MINIMAP 5");
    // Version 5.0 lists the jar as an ordinary entry, so the run replaces it and takes it out of
    // the recorded initial files. Without this run in between, the removal in 6.0 would leave the
    // jar where it is.
    ASSERT_TRUE(sync());
    pack.set_version("6.0").remove("mods/minimap.jar");
    report = sync();
    ASSERT_TRUE(report) << report.error().chain();
    EXPECT_EQ(report->deleted, 1u);
    EXPECT_FALSE(fs::exists(mods / "minimap.jar"));
}

// A manifest may leave out its name and version, which are then recorded as empty strings. With no
// entry nothing is kept, so both jars go, and the closing line reads 0/0.
TEST_F(SyncMods, EmptyPackWithoutNameOrVersion) {
    pack.serve_raw_manifest(R"({"mods":[]})");
    put("mods/a.jar", "a");
    put("mods/b.jar", "b");
    auto report = sync();
    ASSERT_TRUE(report) << report.error().chain();
    EXPECT_EQ(report->version, "");
    EXPECT_EQ(report->deleted, 2u);
    EXPECT_EQ(report->files, 0u);
    EXPECT_EQ(events.take(), (std::vector<std::string>{"0/1 Récupération du manifeste…", "0/0 Mods à jour"}));
    EXPECT_FALSE(fs::exists(mods / "a.jar"));
    EXPECT_EQ(record(), R"({"name":"","version":""})");
}

TEST_F(SyncMods, FailedDownloadsLeaveTheOldFileAndStopEverything) {
    struct Case {
        Fault fault;
        const char* message_part;
    } cases[] = {
        {Fault::WrongDigest, "hash invalide pour mods/b.jar (fichier corrompu)"},
        {Fault::CutBody, "/pack/mods/b.jar): transfer closed with 50000 bytes remaining to read"},
        {Fault::NotFound, "HTTP status client error (404) for url ("},
        {Fault::WrongSha256, "hash invalide pour mods/b.jar (fichier corrompu)"},
        {Fault::LongerThanSize, "hash invalide pour mods/b.jar (fichier corrompu)"},
    };
    // Entries then carry a SHA-256 beside the SHA-1; the case with a wrong SHA-256 needs one to
    // disagree with.
    pack.include_sha256();
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.fault));
        // Each case starts from an empty data root, so that no file, digest or record of the
        // previous case decides what is downloaded. Adding an entry again replaces the one at that
        // path, with its new fault.
        fs::remove_all(root);
        pack.add("mods/a.jar", "new A").add("mods/b.jar", std::string(100000, 'b'), c.fault).add("mods/c.jar", "C");
        put("mods/b.jar", "previous b");
        put("mods/stale.jar", "s");
        fakes::write_text(root / "installed_pack.json", R"({"name":"P","version":"0.9"})");

        auto report = sync();
        ASSERT_FALSE(report);
        // These three messages are built from the entry's path alone and can be compared whole.
        // The others contain the address of the fake server, so only a part is looked for.
        if (c.fault == Fault::WrongDigest || c.fault == Fault::WrongSha256 || c.fault == Fault::LongerThanSize) {
            EXPECT_EQ(report.error().message, c.message_part);
        } else {
            EXPECT_NE(report.error().message.find(c.message_part), std::string::npos) << report.error().message;
        }
        EXPECT_FALSE(fs::exists(mods / "a.jar"));  // verified before the failure, yet not put in place alone
        EXPECT_EQ(fakes::read_text(mods / "b.jar"), "previous b");  // untouched
        EXPECT_FALSE(fs::exists(mods / "c.jar"));                   // never reached
        EXPECT_TRUE(fs::exists(mods / "stale.jar"));                // no deletion pass
        EXPECT_EQ(record(), R"({"name":"P","version":"0.9"})");
        EXPECT_FALSE(fakes::has_temp_files(root));
        // The failed batch makes sync() return before finish(), and the PackSync destructor then
        // removes the staged a.jar and the journal.
        EXPECT_EQ(staged_files(), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(pack_update_journal_path(root)));

        // Without an old file nothing appears at the final path either.
        fs::remove(mods / "b.jar");
        EXPECT_FALSE(sync());
        EXPECT_FALSE(fs::exists(mods / "b.jar"));
        EXPECT_FALSE(fakes::has_temp_files(root));
    }
}

TEST_F(SyncMods, EntryPathsThatLeaveTheGameDirectoryAreRefused) {
    // Placed inside the temporary directory so that a file written there by mistake would be seen
    // by the check below.
    const std::string absolute = (tmp / "escape.jar").string();
    // The first two both lead to escape.jar in the data root: "mods/../../escape.jar" goes down
    // one level from the game directory and up two. The third is absolute and the last is empty.
    for (const std::string& bad : {std::string("../escape.jar"), std::string("mods/../../escape.jar"), absolute,
                                   std::string("")}) {
        SCOPED_TRACE(bad);
        // Loops over a copy, because remove() changes the list being read.
        for (const auto& f : std::vector(pack.files())) pack.remove(f.path);
        // The refused entry stands between two good ones: the first may already be staged when the
        // refusal comes and has to be undone, the second must not appear.
        pack.add("mods/fine.jar", "F").add(bad, "evil").add("mods/after.jar", "A");
        auto report = sync();
        ASSERT_FALSE(report);
        // The message ends with the path after a colon and a space. For the empty path this looks
        // for that separator alone.
        EXPECT_NE(report.error().message.find(std::string(": ") + bad), std::string::npos) << report.error().message;
        EXPECT_FALSE(fs::exists(mods / "fine.jar"));  // no file of a refused pack is put in place
        EXPECT_FALSE(fs::exists(mods / "after.jar"));
        EXPECT_FALSE(fs::exists(root / "escape.jar"));
        EXPECT_FALSE(fs::exists(tmp / "escape.jar"));
        EXPECT_FALSE(fs::exists(root / "installed_pack.json"));
    }
}

TEST_F(SyncMods, ManifestFailures) {
    // The self-check's prefix depends on where the fetch failed: a status such as 503 keeps its
    // own text even with `selftest`, while a body that is cut, is not JSON or lacks members of an
    // entry gets the prefix. The last kind is valid JSON, yet reports the same decoding error as
    // text that is not.
    struct Case {
        const char* body;  // nullptr: cut body
        int status;
        bool selftest;
        const char* expected_prefix;
    } cases[] = {
        {"{}", 404, false, "HTTP status client error (404) for url ("},
        {"{}", 503, true, "HTTP status server error (503) for url ("},
        {"{not json", 200, false, "error decoding response body for url ("},
        {R"({"mods":[{"path":"mods/a.jar"}]})", 200, false, "error decoding response body for url ("},
        {"{not json", 200, true, "pack Torvane illisible: error decoding response body for url ("},
        {R"({"mods":[{"path":"mods/a.jar"}]})", 200, true, "pack Torvane illisible: error decoding response body"},
        {nullptr, 200, true, "pack Torvane illisible: error sending request for url ("},
    };
    put("mods/stale.jar", "s");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body ? c.body : "cut");
        if (c.body) {
            pack.serve_raw_manifest(c.body, c.status);
        } else {
            server.serve_truncated(PackMirror::MANIFEST_PATH, R"({"mods":[)", 200);
        }
        auto report = sync({.selftest_wording = c.selftest});
        ASSERT_FALSE(report);
        EXPECT_TRUE(report.error().message.starts_with(c.expected_prefix)) << report.error().message;
        EXPECT_TRUE(fs::exists(mods / "stale.jar"));
        EXPECT_FALSE(fs::exists(root / "installed_pack.json"));
    }
    // The decoding error keeps the reader's description as its cause.
    pack.serve_raw_manifest("{not json");
    // The default wording is used here: the outer message names the request, and the position in
    // the text is found only in the cause.
    auto report = sync();
    ASSERT_FALSE(report);
    ASSERT_TRUE(report.error().cause);
    EXPECT_NE(report.error().cause->message.find("line 1"), std::string::npos) << report.error().chain();

    // A server that is not there: the transport error, never the decoding wording.
    endpoints.content = fakes::refused_url();
    report = sync({.selftest_wording = true});
    ASSERT_FALSE(report);
    EXPECT_TRUE(report.error().message.starts_with("error sending request for url (")) << report.error().message;
}

// A run killed during an update: killed among the renames (the journal committed), the next run
// finishes the update before anything else; killed before (still staging), it removes the staged
// files and the previous pack stays. Either way it then checks the pack as usual.
TEST_F(SyncMods, AnUpdateKilledHalfwayIsFinishedOrUndoneByTheNextRun) {
    // The pack published here is the one the killed run was installing, so the last
    // synchronisation of each round has a known result to reach.
    pack.set_version("2.0").add("mods/a.jar", "new A").add("mods/b.jar", "new B").add("config/c.toml", "C");
    for (const auto state : {PackUpdate::State::Commit, PackUpdate::State::Staging}) {
        const bool commit = state == PackUpdate::State::Commit;
        SCOPED_TRACE(commit ? "commit" : "staging");
        fs::remove_all(root);
        // It has no staged file, although the journal lists it: the rename finds nothing to move,
        // and the update has to go on to b.jar instead of failing.
        put("mods/a.jar", "new A");  // renamed before the kill
        put("mods/b.jar", "old B");
        put("config/c.toml", "C");
        put("mods/stale.jar", "s");
        // The name is the one staged_path_for() gives for mods/b.jar. For a staging journal the
        // content is cut short, so it would be noticed if it were ever renamed into place.
        put("mods/.b.jar.torvane-staged", commit ? "new B" : "half");
        fakes::write_text(root / "installed_pack.json", R"({"name":"P","version":"1.0"})");
        PackUpdate update{state, "Torvane Pack", "2.0", {"mods/a.jar", "mods/b.jar"}, {}};
        if (commit) update.remove = {"mods/stale.jar"};
        ASSERT_TRUE(write_pack_update(root, update));

        // The manifest cannot be had: only the interrupted update is finished or undone.
        pack.serve_raw_manifest("{}", 503);
        // The PackSync constructor settles the journal before it looks at the failed fetch. So the
        // run ends in an error, and yet the changes checked below have been made.
        ASSERT_FALSE(sync());
        EXPECT_EQ(fakes::read_text(mods / "b.jar"), commit ? "new B" : "old B");
        EXPECT_EQ(fs::exists(mods / "stale.jar"), !commit);
        EXPECT_EQ(record(), commit ? R"({"name":"Torvane Pack","version":"2.0"})" : R"({"name":"P","version":"1.0"})");
        EXPECT_EQ(staged_files(), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(pack_update_journal_path(root)));

        pack.set_version("2.0");  // publishes the manifest again
        // After a commit this run finds everything in place. After an undo it has the work still
        // to do: b.jar is downloaded and stale.jar removed.
        ASSERT_TRUE(sync());
        EXPECT_EQ(fakes::read_text(mods / "b.jar"), "new B");
        EXPECT_FALSE(fs::exists(mods / "stale.jar"));
    }
}

TEST_F(SyncMods, RemovesPartialFilesOfAKilledRun) {
    pack.add("mods/a.jar", "A");
    // A temporary's name, unlike a staged one, is swept by the PackSync constructor without a
    // journal to list it. The directory is made by hand because no run has created it yet.
    fs::path leftover = temp_path_for(mods / "a.jar");
    fs::create_directories(mods);
    fakes::write_text(leftover, "half");
    ASSERT_TRUE(sync());
    EXPECT_FALSE(fs::exists(leftover));
}

// A record that cannot be used gives no version instead of an error: a missing file, text that is
// not JSON, an array, or a version that is absent, null or a number. A string is returned as it
// stands, so the trailing space of "1.2 " is kept.
TEST(InstalledPack, VersionIsReadOnlyFromAStringMember) {
    fakes::TempDir tmp;
    struct Case {
        const char* text;  // nullptr: no file
        std::optional<std::string> version;
    } cases[] = {
        {nullptr, std::nullopt},
        {R"({"name":"P","version":"1.2"})", "1.2"},
        {R"({"version":"1.2 "})", "1.2 "},
        {R"({"version":12})", std::nullopt},
        {R"({"version":null})", std::nullopt},
        {R"({"name":"P"})", std::nullopt},
        {R"(["1.2"])", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        fs::remove(tmp / "installed_pack.json");
        if (c.text) fakes::write_text(tmp / "installed_pack.json", c.text);
        EXPECT_EQ(read_installed_pack_version(tmp.path()), c.version) << (c.text ? c.text : "(none)");
    }
}

}  // namespace
}  // namespace torvane

namespace torvane {
namespace {

// Runs each case twice from the same start, with one transfer and then with sixteen, and compares
// the two outcomes. Downloads may finish in another order, but the files, the record and the error
// may not depend on it.
TEST_F(SyncMods, OneOrSixteenDownloadsInFlightGiveTheSameReportsErrorAndFiles) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, Fault>> faults;
        std::string error;  // the first failure in pack order, whatever finished first
    } cases[] = {
        {"complete", {}, ""},
        // The earlier fault shows only after its whole body; the later one answers at once.
        {"two downloads fail", {{"mods/m07.jar", Fault::WrongDigest}, {"mods/m12.jar", Fault::NotFound}},
         "hash invalide pour mods/m07.jar (fichier corrompu)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        struct Observed {
            std::vector<std::string> events;
            std::string error;
            std::map<std::string, std::string> files;
            std::string record;
        } seen[2];
        for (int run = 0; run < 2; ++run) {
            fs::remove_all(root);
            // The entries are published anew for each run, so a fault set by an earlier case does
            // not carry over.
            for (const auto& f : std::vector(pack.files())) pack.remove(f.path);
            for (int i = 0; i < 20; ++i) {
                char name[32];
                std::snprintf(name, sizeof name, "mods/m%02d.jar", i);
                // Sizes and contents differ from file to file, so a body put under the wrong name
                // would show: m00.jar is 30000 times 'a', m01.jar 30997 times 'b'.
                pack.add(name, std::string(30000 + 997 * i, static_cast<char>('a' + i)));
            }
            pack.add("config/c.toml", "C");
            for (const auto& [path, fault] : c.faults) pack.set_fault(path, fault);
            put("mods/m03.jar", "old");       // different: downloaded again
            // Exactly what is published for i = 5: 30000 + 997 * 5 = 34985 bytes of 'a' + 5, which
            // is 'f'. It is recognised and not downloaded.
            put("mods/m05.jar", std::string(30000 + 997 * 5, 'f'));  // current
            put("mods/stale.jar", "s");
            fakes::write_text(root / "installed_pack.json", R"({"name":"P","version":"0.9"})");

            SyncOptions options;
            options.max_transfers = run == 0 ? 1 : 16;
            auto report = sync(options);
            Observed& o = seen[run];
            if (!report) o.error = report.error().message;
            o.events = events.take();
            // Takes in everything under the game directory, whatever its name, so a staged file
            // left by only one of the runs would make the maps differ.
            for (auto& e : fs::recursive_directory_iterator(game))
                if (e.is_regular_file()) o.files[fs::relative(e.path(), game).string()] = fakes::read_text(e.path());
            o.record = record();
            EXPECT_FALSE(fakes::has_temp_files(root));
        }
        EXPECT_EQ(seen[0].error, c.error);
        // With sixteen in flight m12.jar can fail before m07.jar is complete, but the failure
        // reported has to be that of m07.jar, which comes first in the pack.
        EXPECT_EQ(seen[1].error, seen[0].error);
        EXPECT_EQ(seen[1].files, seen[0].files);
        EXPECT_EQ(seen[1].record, seen[0].record);
        // Reports made before a download may run ahead of a failure by the downloads in flight.
        ASSERT_GE(seen[1].events.size(), seen[0].events.size());
        EXPECT_EQ(std::vector(seen[1].events.begin(), seen[1].events.begin() + seen[0].events.size()), seen[0].events);
        if (c.faults.empty()) {
            // Without a failure nothing can run ahead of the end, so the lists have to be equal
            // and not just begin alike.
            EXPECT_EQ(seen[1].events, seen[0].events);
        }
    }
}

}  // namespace
}  // namespace torvane

namespace torvane {
namespace {

// A build that trusts keys: every way the manifest can fail its signature, sequence or expiry
// stops the synchronisation before any download, deletion or record write.
TEST_F(SyncMods, RefusedManifestsChangeNothing) {
    fakes::SigningKey key, revoked, stranger;
    SyncOptions options;
    // The revoked key is listed too, marked as such, so its refusal is told apart from that of an
    // unknown key. `stranger` is left out of the list.
    options.trust.keys = std::make_shared<const TrustedKeys>(
        *TrustedKeys::parse(key.pinned_line() + "\n" + revoked.pinned_line("revoked") + "\n", "test"));
    std::vector<std::string> verified;
    // Notes each manifest reported as verified, with its key and sequence. An empty list after a
    // run shows that nobody was told of a refused one.
    options.trust.on_verified = [&](std::string_view document, const SignedBy& by) {
        verified.push_back(std::string(document) + " " + by.key_id + " " + std::to_string(by.sequence));
    };

    // This accepted run is what the cases rest on: it records sequence 5 under the data root,
    // against which sequence 4 is older and another manifest numbered 5 is a different content.
    pack.set_version("1.0").add("mods/a.jar", "A").sign_with(key, 5);
    ASSERT_TRUE(sync(options));
    EXPECT_EQ(verified, std::vector<std::string>{"Manifeste du pack " + key.key_id() + " 5"});
    put("mods/stale.jar", "s");
    const std::string record_before = record();

    using SF = fakes::SignatureFault;
    struct Case {
        const char* what;
        std::function<void()> publish;
        std::string reason;
    } cases[] = {
        {"missing signature", [&] { pack.set_signature_fault(SF::Missing); }, "signature absente"},
        {"malformed signature", [&] { pack.set_signature_fault(SF::Malformed); }, "signature malformée"},
        {"signature of other bytes", [&] { pack.set_signature_fault(SF::OtherBytes); }, "signature invalide (clé " + key.key_id()},
        {"unknown key", [&] { pack.sign_with(stranger, 6); }, "signé par une clé inconnue (" + stranger.key_id() + ")"},
        {"revoked key", [&] { pack.sign_with(revoked, 6); }, "signé par une clé révoquée (" + revoked.key_id() + ")"},
        {"older sequence", [&] { pack.set_sequence(4); }, "séquence 4 plus ancienne que la séquence 5"},
        {"same sequence, other bytes", [&] { pack.set_sequence(5); }, "séquence 5 déjà vérifiée avec un autre contenu"},
        {"expired", [&] { pack.set_expires("2021-06-01T00:00:00Z"); }, "expiré depuis le 2021-06-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // What a successful run would do: fetch b.jar, delete a.jar and stale.jar, record 2.0.
        pack.sign_with(key, 6);
        pack.set_version("2.0").remove("mods/a.jar").add("mods/b.jar", "B");
        c.publish();
        server.clear_log();
        verified.clear();

        auto report = sync(options);
        ASSERT_FALSE(report);
        EXPECT_TRUE(report.error().message.starts_with("Manifeste du pack refusé : " + c.reason)) << report.error().message;
        // Counted from the clear_log() above: the refusal comes before the first file is
        // requested.
        EXPECT_EQ(pack.file_requests(), 0u);
        EXPECT_EQ(fakes::read_text(mods / "a.jar"), "A");
        EXPECT_TRUE(fs::exists(mods / "stale.jar"));
        EXPECT_FALSE(fs::exists(mods / "b.jar"));
        EXPECT_EQ(record(), record_before);
        EXPECT_TRUE(verified.empty());

        // Back to the published state for the next case.
        pack.set_expires(std::nullopt).set_signature_fault(SF::None).set_version("1.0").remove("mods/b.jar").add("mods/a.jar", "A");
        pack.sign_with(key, 5);
    }
    // A newer signed pack goes through.
    pack.sign_with(key, 6);
    auto report = sync(options);
    ASSERT_TRUE(report) << report.error().chain();
    // The list was emptied before the last refused run, so this also shows that the signer is
    // reported once.
    EXPECT_EQ(verified, std::vector<std::string>{"Manifeste du pack " + key.key_id() + " 6"});
}

}  // namespace
}  // namespace torvane
