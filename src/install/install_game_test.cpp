// The whole installation against the fake game mirror.
#include "install/install_game.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/files.h"
#include "fakes/game_mirror.h"
#include "fakes/test_env.h"
#include "install/test_support.h"

namespace torvane {
namespace {

using fakes::GameMirror;
using testing::RecordingEvents;
using testing::Report;

// One mirror, one temporary data root and one client per instance. The server is declared first
// because the mirror is built on it, and the client after both, so the client is destroyed while
// the server still exists.
struct Fixture {
    explicit Fixture(GameMirror::Options options = {}) : game(server, options), client(*HttpClient::create()) {
        endpoints = Endpoints::defaults();
        // These four addresses lead to the fake server, so one request log covers documents,
        // assets and libraries.
        for (std::string* e : {&endpoints.mojang_meta, &endpoints.assets, &endpoints.fabric_meta, &endpoints.fabric_maven})
            *e = server.url();
    }
    // Can be called repeatedly over the same data root, which is how the tests observe a second
    // run.
    Result<InstallResult> install(const Platform& platform = Platform::macos()) {
        return testing::install(client, endpoints, platform, root(), events);
    }
    fs::path root() const { return dir.path() / "root"; }
    fs::path game_dir() const { return root() / "game"; }
    // The paths requested, sorted: the documents that do not depend on one another come at once.
    std::vector<std::string> requested() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) out.push_back(r.path);
        std::sort(out.begin(), out.end());
        return out;
    }
    // Every entry under the data root with its modification time and size.
    std::map<std::string, std::pair<fs::file_time_type, uintmax_t>> snapshot() const {
        std::map<std::string, std::pair<fs::file_time_type, uintmax_t>> out;
        for (const std::string& p : testing::tree(root())) {
            fs::path full = root() / p;
            // A directory gets size 0, since file_size is only meaningful for regular files; a
            // rewritten file shows by its time even when its size is the same.
            out[p] = {fs::last_write_time(full), fs::is_regular_file(full) ? fs::file_size(full) : 0};
        }
        return out;
    }

    fakes::FakeServer server;
    GameMirror game;
    fakes::TempDir dir;
    HttpClient client;
    Endpoints endpoints;
    RecordingEvents events;
};

// Sorted, as Fixture::requested() gives them.
const std::vector<std::string> DOCUMENTS = {GameMirror::MANIFEST_PATH, GameMirror::VERSION_DOCUMENT_PATH,
                                            GameMirror::PROFILE_PATH};

TEST(InstallGame, FreshInstallThenACompleteDirectoryOnlyReadsTheDocuments) {
    for (const Platform& platform : {Platform::macos(), Platform::linux()}) {
        // A new fixture per platform, or the second would find the files of the first already
        // present.
        Fixture f;
        auto first = f.install(platform);
        ASSERT_TRUE(first) << first.error().chain();

        std::vector<fs::path> classpath;
        for (const std::string& rel : f.game.classpath(platform.os_name)) classpath.push_back(f.game_dir() / rel);
        EXPECT_EQ(first->classpath, classpath) << platform.os_name;
        EXPECT_EQ(first->client_jar, f.game_dir() / "versions/26.1.2/26.1.2.jar");
        EXPECT_EQ(first->main_class, "net.fabricmc.loader.impl.launch.knot.KnotClient");
        EXPECT_EQ(first->asset_index_id, "26");
        EXPECT_EQ(first->game_args,
                  (std::vector<std::string>{"--username", "${auth_player_name}", "--version", "26.1.2", "--gameDir",
                                            "${game_directory}", "--assetsDir", "${assets_root}", "--assetIndex", "26",
                                            "--uuid", "${auth_uuid}", "--accessToken", "${auth_access_token}",
                                            "--userType", "msa", "--versionType", "release"}));
        for (const auto* file : f.game.installed_files(platform.os_name))
            EXPECT_EQ(fakes::read_text(f.game_dir() / file->relative), file->content) << file->relative;
        for (const char* dir : {"mods", "natives", "versions", "libraries", "assets"})
            EXPECT_TRUE(fs::is_directory(f.game_dir() / dir)) << dir;

        // Reports: fixed steps, one per admitted library with its position among the 8 entries,
        // every 50th asset of 120, then the loader.
        std::vector<Report> want = {{0, 1, "Version Mojang…"}, {0, 1, "Client Minecraft…"}};
        // Positions in the document, not a running count: entry 5 is admitted on neither system,
        // and macOS jumps from 3 to 7.
        std::vector<uint64_t> admitted = platform.os_name == "osx" ? std::vector<uint64_t>{0, 1, 2, 3, 7}
                                                                   : std::vector<uint64_t>{0, 1, 2, 4, 6, 7};
        for (uint64_t i : admitted) want.push_back({i, 8, "Bibliothèques…"});
        for (uint64_t i : {0, 50, 100}) want.push_back({i, 120, "Ressources (assets)…"});
        want.push_back({0, 1, "Loader Fabric…"});
        EXPECT_EQ(f.events.reports(), want) << platform.os_name;

        // Directory times are recorded too, so even a temporary file created and removed again can
        // show, by the time of its directory.
        auto before = f.snapshot();
        f.server.clear_log();
        auto second = f.install(platform);
        ASSERT_TRUE(second) << second.error().chain();
        // The asset index is not among them: the first run stored it, and the second reads it from
        // disk.
        EXPECT_EQ(f.requested(), DOCUMENTS);
        EXPECT_EQ(f.snapshot(), before) << "a complete directory is left as it is";
        EXPECT_EQ(second->classpath, first->classpath);
        EXPECT_EQ(second->game_args, first->game_args);
        EXPECT_EQ(second->main_class, first->main_class);
    }
}

// Each case breaks one file, checks the error and the disk, then repairs the mirror and installs
// again over what is left.
TEST(InstallGame, AFailedTransferLeavesNothingAtItsPathAndTheNextRunFetchesOnlyWhatIsMissing) {
    const std::string mixin = "libraries/net/fabricmc/sponge-mixin/0.16.5+mixin.0.8.7/sponge-mixin-0.16.5+mixin.0.8.7.jar";
    struct Case {
        std::string relative;  // an asset is named by its position in the mirror's asset files
        GameMirror::Fault fault;
        // Compared over its own length only, so an empty text accepts any error; the cut bodies
        // use that.
        std::string chain_start;
    } cases[] = {
        {GameMirror::CLIENT_JAR, GameMirror::Fault::WrongDigest,
         "hash invalide pour versions/26.1.2/26.1.2.jar (fichier corrompu)"},
        {GameMirror::CLIENT_JAR, GameMirror::Fault::CutBody, ""},
        {"libraries/org/lwjgl/lwjgl/3.4.1/lwjgl-3.4.1-natives-macos.jar", GameMirror::Fault::WrongDigest,
         "hash invalide pour libraries/org/lwjgl/lwjgl/3.4.1/lwjgl-3.4.1-natives-macos.jar (fichier corrompu)"},
        {"libraries/org/lwjgl/lwjgl/3.4.1/lwjgl-3.4.1.jar", GameMirror::Fault::NotFound, "HTTP status client error (404"},
        {"asset:60", GameMirror::Fault::WrongDigest, "hash invalide pour assets/objects/"},
        {"asset:61", GameMirror::Fault::CutBody, ""},
        {mixin, GameMirror::Fault::WrongDigest,
         "lib fabric net.fabricmc:sponge-mixin:0.16.5+mixin.0.8.7: hash invalide pour " + mixin + " (fichier corrompu)"},
        {"libraries/net/fabricmc/fabric-loader/0.19.3/fabric-loader-0.19.3.jar", GameMirror::Fault::NotFound,
         "lib fabric net.fabricmc:fabric-loader:0.19.3: HTTP status client error (404"},
    };
    for (const auto& c : cases) {
        Fixture f;
        std::string relative = c.relative;
        if (relative.starts_with("asset:")) {
            size_t n = std::stoul(relative.substr(6));
            // Only assets count down n: "asset:60" passes sixty of them and takes the 61st. After
            // the match n wraps around to the largest size_t, so no later asset matches.
            for (const auto& file : f.game.files())
                if (file.origin == GameMirror::Origin::Asset && n-- == 0) relative = file.relative;
        }
        f.game.set_fault(relative, c.fault);
        auto r = f.install();
        ASSERT_FALSE(r) << relative;
        EXPECT_EQ(r.error().chain().substr(0, c.chain_start.size()), c.chain_start) << r.error().chain();
        EXPECT_FALSE(fs::exists(f.game_dir() / relative)) << relative;
        // Looks through the whole data root, since transfers beside the failed one may have been
        // under way.
        EXPECT_FALSE(testing::has_temp_files(f.root())) << relative;

        std::set<std::string> missing;  // addresses of the files not in place
        // Read from the disk rather than from the case: the files not reached are missing as well
        // as the broken one.
        for (const auto* file : f.game.installed_files("osx"))
            if (!fs::exists(f.game_dir() / file->relative)) missing.insert(file->url_path);
        // The fault has to go before the second run, and the log too, or the first run's requests
        // would count.
        f.game.set_fault(relative, GameMirror::Fault::None);
        f.server.clear_log();
        auto again = f.install();
        ASSERT_TRUE(again) << again.error().chain();
        // Compared as sets: a transfer the failure cancelled may reach the server's log late.
        std::set<std::string> fetched;
        // Keeps just the addresses of the mirror's files, which drops requests for anything else,
        // the manifest for instance.
        for (const auto& request : f.server.requests())
            for (const auto& file : f.game.files())
                if (request.path == file.url_path) fetched.insert(request.path);
        EXPECT_EQ(fetched, missing) << relative;
        EXPECT_EQ(fakes::read_text(f.game_dir() / relative), f.game.file(relative).content);
    }
}

// Reports show how far a run came. A missing asset index fails after 7: the version, the client
// and the five libraries macOS admits. A refused profile fails after 11: those 7, the assets at 0,
// 50 and 100, and the loader.
TEST(InstallGame, DocumentProblems) {
    struct Case {
        const char* what;
        // Edits a document through the mirror, or overrides what the server answers at its
        // address.
        std::function<void(GameMirror&, fakes::FakeServer&)> setup;
        std::string chain_start;
        size_t reports;  // how many reports were made before the failure
    } cases[] = {
        {"first 26.1.2 without url",
         [](GameMirror& g, fakes::FakeServer&) {
             // The entry loses its address while a complete copy follows at the end; the lookup
             // must stop at the first and not fall back on the copy.
             g.edit_manifest([](Json& m) {
                 Json later = m["versions"][1];
                 m["versions"][1].erase("url");
                 m["versions"].push_back(later);
             });
         },
         "version 26.1.2 introuvable chez Mojang", 1},
        {"manifest without versions", [](GameMirror& g, fakes::FakeServer&) { g.edit_manifest([](Json& m) { m.erase("versions"); }); },
         "version 26.1.2 introuvable chez Mojang", 1},
        {"manifest 404", [](GameMirror&, fakes::FakeServer& s) { s.serve(GameMirror::MANIFEST_PATH, "gone", "text/plain", 404); },
         "HTTP status client error (404", 1},
        {"version document not JSON",
         [](GameMirror&, fakes::FakeServer& s) { s.serve(GameMirror::VERSION_DOCUMENT_PATH, "<html>"); },
         "error decoding response body for url (", 1},
        {"no client url",
         [](GameMirror& g, fakes::FakeServer&) { g.edit_version_document([](Json& d) { d["downloads"]["client"].erase("url"); }); },
         "client url manquante", 1},
        {"no assetIndex", [](GameMirror& g, fakes::FakeServer&) { g.edit_version_document([](Json& d) { d.erase("assetIndex"); }); },
         "assetIndex url manquante", 7},
        {"profile 400",
         [](GameMirror&, fakes::FakeServer& s) { s.serve(GameMirror::PROFILE_PATH, "unknown loader", "text/plain", 400); },
         "HTTP status client error (400", 11},
    };
    for (const auto& c : cases) {
        Fixture f;
        c.setup(f.game, f.server);
        auto r = f.install();
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().chain().substr(0, c.chain_start.size()), c.chain_start) << c.what << ": " << r.error().chain();
        EXPECT_EQ(f.events.reports().size(), c.reports) << c.what;
        // The version's directory is made before the first request, so even a failed manifest
        // leaves it.
        EXPECT_TRUE(fs::is_directory(f.game_dir() / "versions/26.1.2")) << c.what;
    }
    // Without a client address no file is downloaded: only the documents, the asset index among them,
    // are read.
    Fixture f;
    f.game.edit_version_document([](Json& d) { d["downloads"].erase("client"); });
    ASSERT_FALSE(f.install());
    std::vector<std::string> documents = DOCUMENTS;
    // The index is read with the other documents, before steps() meets the missing client address.
    documents.push_back("/v1/packages/assets-" + f.game.asset_index_id() + ".json");
    std::sort(documents.begin(), documents.end());
    EXPECT_EQ(f.requested(), documents);
}

// Presence alone decides whether the client jar is fetched: a directory or an empty file at its
// path counts, is not requested and still heads the classpath.
TEST(InstallGame, WhateverStandsAtTheClientJarPathIsTrusted) {
    for (bool directory : {true, false}) {
        Fixture f;
        fs::path jar = f.game_dir() / "versions/26.1.2/26.1.2.jar";
        // Makes either a directory named like the jar, or just its parent, where the empty file
        // then goes.
        fs::create_directories(directory ? jar : jar.parent_path());
        if (!directory) fakes::write_text(jar, "");
        auto r = f.install();
        ASSERT_TRUE(r) << r.error().chain();
        EXPECT_EQ(f.server.count(f.game.file(GameMirror::CLIENT_JAR).url_path), 0u);
        EXPECT_EQ(r->classpath.front(), jar);
    }
}

TEST(InstallGame, TemporariesLeftByAKilledRunAreRemoved) {
    Fixture f;
    fs::path jar = f.game_dir() / "versions/26.1.2/26.1.2.jar";
    // One temporary under each directory swept before a run: versions, libraries and assets.
    std::vector<fs::path> stale = {temp_path_for(jar), temp_path_for(f.game_dir() / "libraries/org/x/x.jar"),
                                   temp_path_for(f.game_dir() / "assets/objects/ab/abcd")};
    for (const fs::path& p : stale) {
        fs::create_directories(p.parent_path());
        fakes::write_text(p, "half a file");
    }
    ASSERT_TRUE(f.install());
    for (const fs::path& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
    // The half-written temporary was neither taken up nor mistaken for the jar, which arrives
    // whole.
    EXPECT_EQ(fakes::read_text(jar), f.game.file(GameMirror::CLIENT_JAR).content);
}

}  // namespace
}  // namespace torvane

namespace torvane {
namespace {

// What a player or the page can see of one installation.
struct Observed {
    // In the order they were made, which the comparison of prefixes relies on.
    std::vector<Report> reports;
    std::string error;  // the whole chain, empty on success
    std::map<std::string, std::string> files;  // path under the game directory → content
};

// Runs one installation in a fixture of its own, so two calls share no files or server and can be
// compared through Observed alone.
Observed install_with(const char* transfers, const std::vector<std::pair<std::string, GameMirror::Fault>>& faults) {
    fakes::ScopedEnv env;
    // Set before the installation starts, as the limit reaches it through the environment and not
    // as an argument.
    env.set("TORVANE_MAX_TRANSFERS", transfers);
    GameMirror::Options options;
    // Enough that assets 101 and 180 exist and 79 more follow the later one.
    options.assets = 260;
    Fixture f(options);
    for (const auto& [spec, fault] : faults) {
        std::string relative = spec;
        if (relative.starts_with("asset:")) {
            size_t n = std::stoul(relative.substr(6));
            for (const auto& file : f.game.files())
                if (file.origin == GameMirror::Origin::Asset && n-- == 0) relative = file.relative;
        }
        f.game.set_fault(relative, fault);
    }
    Observed o;
    auto r = f.install();
    if (!r) {
        o.error = r.error().chain();
        // Each run has its own server address, so it is replaced by a fixed word before errors are
        // compared. The search restarts after each replacement and ends once no address is left.
        for (size_t at; (at = o.error.find(f.server.url())) != std::string::npos;)
            o.error.replace(at, f.server.url().size(), "<server>");
    }
    o.reports = f.events.reports();
    for (const std::string& p : testing::tree(f.game_dir()))
        if (fs::is_regular_file(f.game_dir() / p)) o.files[p] = fakes::read_text(f.game_dir() / p);
    return o;
}

// The earliest failing entry in installation order decides the outcome, whatever answers first:
// with asset 101 sending a wrong digest and asset 180 a quick 404, the error must be that of 101
// at either limit.
TEST(InstallGame, OneOrSixteenTransfersInFlightGiveTheSameReportsErrorAndFiles) {
    using Fault = GameMirror::Fault;
    const std::string lwjgl = "libraries/org/lwjgl/lwjgl/3.4.1/lwjgl-3.4.1.jar";
    const std::string loader = "libraries/net/fabricmc/fabric-loader/0.19.3/fabric-loader-0.19.3.jar";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, Fault>> faults;
        std::string error_start;
        bool reports_after_only;  // no report is made before a transfer of the failing step
    } cases[] = {
        {"complete", {}, "", true},
        // A wrong digest shows only after the whole body; a 404 answers at once.
        {"two assets fail", {{"asset:101", Fault::WrongDigest}, {"asset:180", Fault::NotFound}},
         "hash invalide pour assets/objects/", true},
        {"a vanilla library fails", {{lwjgl, Fault::CutBody}, {"asset:3", Fault::NotFound}},
         "error sending request for url (<server>/" + lwjgl + "): transfer closed with ", false},
        {"a Fabric library fails", {{loader, Fault::NotFound}}, "lib fabric net.fabricmc:fabric-loader:0.19.3: HTTP",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Observed one = install_with("1", c.faults);
        Observed many = install_with("16", c.faults);
        EXPECT_EQ(one.error.substr(0, c.error_start.size()), c.error_start) << one.error;
        // An error appears exactly when the case has faults.
        EXPECT_EQ(one.error.empty(), c.faults.empty()) << one.error;
        EXPECT_EQ(many.error, one.error);
        // With sixteen transfers, entries after the failing one may already have arrived; they
        // must not show up at their paths.
        EXPECT_EQ(many.files, one.files) << "the same files, complete, and none after the failing entry";
        // Reports made before a transfer may run ahead of a failure by the transfers in flight;
        // up to it they are the same.
        ASSERT_GE(many.reports.size(), one.reports.size());
        // The size check above keeps this range inside the longer list.
        EXPECT_EQ(std::vector(many.reports.begin(), many.reports.begin() + one.reports.size()), one.reports);
        // Where reports wait for the transfers, running ahead is not allowed and the lists match
        // in full.
        if (c.reports_after_only) {
            EXPECT_EQ(many.reports, one.reports);
        }
    }
}

}  // namespace
}  // namespace torvane
