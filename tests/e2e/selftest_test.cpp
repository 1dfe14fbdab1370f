// The headless self-check (`torvane-launcher --selftest`) against the fake game mirror and pack.
#include <signal.h>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/paths.h"
#include "core/platform.h"
#include "fakes/child_process.h"
#include "fakes/fake_server.h"
#include "fakes/game_mirror.h"
#include "fakes/pack_mirror.h"
#include "fakes/test_env.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using fakes::GameMirror;
using fakes::PackMirror;

using SelftestRun = fakes::LauncherRun;

// Starts the real launcher with --selftest and judges it by its printed report, exit status,
// request counts and the files on disk. A test builds the server first, then the mirrors that
// serve through it, then an isolated home that points at it, and only then starts the program.
// selftest() waits for a whole run, while tests that need a limit, a kill, a held lock or a second
// process drive ChildProcess themselves. Success means status 0 and a closing SELFTEST OK line; a
// failure means status 1 and a single line on standard error.
SelftestRun selftest(std::vector<std::string> args = {"--selftest"}) { return fakes::run_launcher(args, 120s); }

// What the default mirror's installation prints: only reports whose done is a multiple of 100.
std::string install_part(const GameMirror& game) {
    // Compared as exact text, so the order of the steps is fixed as well as the wording. Of the
    // 120 assets only 0 and 100 are reported, since 120 is not a multiple of 100. The jar count is
    // asked of the mirror because it is worked out for the host's system.
    return "== INSTALL (MC 26.1.2 + Fabric 0.19.3) ==\n"
           "  [0/1] Version Mojang…\n"
           "  [0/1] Client Minecraft…\n"
           "  [0/8] Bibliothèques…\n"
           "  [0/120] Ressources (assets)…\n"
           "  [100/120] Ressources (assets)…\n"
           "  [0/1] Loader Fabric…\n"
           "OK install: mainClass=net.fabricmc.loader.impl.launch.knot.KnotClient · " +
           std::to_string(game.classpath(Platform::host().os_name).size()) + " jars au classpath\n";
}

TEST(Selftest, ReportsThenFindsEverythingInPlaceOnTheSecondRun) {
    // The two sizes give the two endings of the mod report: 25 prints progress at 0, 10 and 20 and
    // stops there, while 30 also prints a closing [30/30] line because it is a multiple of 10.
    for (size_t entries : {25, 30}) {
        fakes::FakeServer server;
        GameMirror game(server);
        PackMirror pack(server, "Torvane", "3.1.0");
        pack.add_sample_mods(entries);
        fakes::IsolatedHome home(server.url());
        // old.jar is not in the pack, so the first run deletes it and reports 1 supprimés, and the
        // second finds nothing to delete. The comma expression creates the folder before the file
        // is written.
        fakes::write_text((fs::create_directories(mods_dir(home.data_root())), mods_dir(home.data_root()) / "old.jar"), "x");

        auto expected = [&](bool first) {
            std::string s = install_part(game) + "== MODSYNC (depuis " + server.url() + "/mods/torvane-pack.json) ==\n" +
                            "  [0/1] Récupération du manifeste…\n";
            for (size_t i = 0; i < entries; i += 10) {
                char name[32];
                std::snprintf(name, sizeof name, "mod-%03zu.jar", i);
                std::string at = "  [" + std::to_string(i) + "/" + std::to_string(entries) + "] ";
                s += at + "Vérification " + name + "\n";
                if (first) s += at + "Téléchargement " + name + "\n";
            }
            if (entries % 10 == 0) s += "  [" + std::to_string(entries) + "/" + std::to_string(entries) + "] Mods à jour\n";
            s += "OK modsync: pack v3.1.0 · " + std::string(first ? std::to_string(entries) : "0") + " téléchargés · " +
                 (first ? "1" : "0") + " supprimés · " + std::to_string(entries) + " fichiers\n== SELFTEST OK ==\n";
            return s;
        };

        // The switch counts wherever it stands among other arguments.
        SelftestRun first = selftest({"--verbose", "--selftest", "extra"});
        EXPECT_EQ(first.out, expected(true)) << entries;
        EXPECT_EQ(first.err, "");
        EXPECT_EQ(first.status, 0);

        // Drops the first run's requests, so the zero counts below speak for the second run alone.
        server.clear_log();
        SelftestRun second = selftest();
        EXPECT_EQ(second.out, expected(false)) << entries;
        EXPECT_EQ(second.status, 0);
        EXPECT_EQ(game.file_requests(), 0u);
        EXPECT_EQ(pack.file_requests(), 0u);
        EXPECT_EQ(fakes::read_text(installed_pack_path(home.data_root())), R"({"name":"Torvane","version":"3.1.0"})");
    }
}

// A session that allows few open files: the soft limit is raised to what the hard one allows, and
// where the hard one is low too, fewer transfers go at once; the installation completes either way.
TEST(Selftest, FewOpenFilesAllowedStillInstallEverything) {
    // With -S only the soft limit drops to 20 and the launcher can raise it again; without it both
    // limits are 20 and the launcher has to manage within them.
    for (const char* limit : {"-S -n 20", "-n 20"}) {
        fakes::FakeServer server;
        GameMirror game(server);
        PackMirror pack(server);
        pack.add_sample_mods(40);
        fakes::IsolatedHome home(server.url());
        // The launcher's path arrives as $0, and exec puts it in place of the shell, so it
        // inherits the limit and the exit status read below is its own.
        fakes::ChildProcess p({"/bin/sh", "-c", std::string("ulimit ") + limit + " && exec \"$0\" --selftest",
                               fakes::built_program("torvane-launcher")});
        const std::string out = p.read_all_stdout(120s);
        const std::string err = p.read_all_stderr(10s);
        EXPECT_EQ(p.wait(10s), 0) << limit << ": " << err;
        EXPECT_NE(out.find("== SELFTEST OK =="), std::string::npos) << limit << ": " << out;
        EXPECT_EQ(pack.file_requests(), 40u) << limit;
    }
}

TEST(Selftest, FailuresPrintTheirChainAndExitWithOne) {
    struct Case {
        const char* what;
        std::function<void(GameMirror&, PackMirror&)> fault;
        std::string out;  // after the install banner
        std::string err;  // its beginning
    } cases[] = {
        {"client jar corrupted",
         [](GameMirror& g, PackMirror&) { g.set_fault(GameMirror::CLIENT_JAR, GameMirror::Fault::WrongDigest); },
         "  [0/1] Version Mojang…\n  [0/1] Client Minecraft…\n",
         "ERREUR INSTALL: hash invalide pour versions/26.1.2/26.1.2.jar (fichier corrompu)\n"},
        {"loader missing",
         [](GameMirror& g, PackMirror&) {
             g.set_fault("libraries/net/fabricmc/fabric-loader/0.19.3/fabric-loader-0.19.3.jar", GameMirror::Fault::NotFound);
         },
         "", "ERREUR INSTALL: lib fabric net.fabricmc:fabric-loader:0.19.3: HTTP status client error (404"},
        {"pack not JSON", [](GameMirror&, PackMirror& p) { p.serve_raw_manifest("{\"mods\": ["); }, "",
         "ERREUR MODSYNC: pack Torvane illisible: "},
        {"mod corrupted", [](GameMirror&, PackMirror& p) { p.set_fault("mods/mod-001.jar", PackMirror::Fault::WrongDigest); }, "",
         "ERREUR MODSYNC: hash invalide pour mods/mod-001.jar (fichier corrompu)\n"},
    };
    for (const auto& c : cases) {
        fakes::FakeServer server;
        GameMirror game(server);
        PackMirror pack(server);
        pack.add_sample_mods(3);
        c.fault(game, pack);
        fakes::IsolatedHome home(server.url());
        SelftestRun run = selftest();
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_EQ(run.err.substr(0, c.err.size()), c.err) << c.what << ": " << run.err;
        // The whole chain of causes has to fit on one line, so a nested message may not bring a
        // line break of its own.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.what;
        EXPECT_EQ(run.out.find("SELFTEST OK"), std::string::npos) << c.what;
        bool install_failed = c.err.starts_with("ERREUR INSTALL");
        if (install_failed) {
            EXPECT_EQ(run.out.find("MODSYNC"), std::string::npos) << c.what;
            // The pack's manifest comes with the game's documents, but none of its files is put
            // in place, and nothing is recorded.
            std::error_code ec;
            // Given an error code, is_empty() returns false when the folder is missing, so this
            // asks for a mods folder that exists and holds nothing.
            EXPECT_TRUE(fs::is_empty(mods_dir(home.data_root()), ec)) << c.what;
            EXPECT_FALSE(fs::exists(installed_pack_path(home.data_root()))) << c.what;
        }
        if (!c.out.empty()) {
            EXPECT_EQ(run.out, "== INSTALL (MC 26.1.2 + Fabric 0.19.3) ==\n" + c.out) << c.what;
        }
    }
}

TEST(Selftest, AKilledDownloadLeavesNoFileAndTheNextRunCompletes) {
    fakes::FakeServer server;
    GameMirror game(server, GameMirror::Options{.assets = 120, .client_bytes = 4 << 20});
    // A slow 4 MiB client jar keeps the download open long enough for the loop below to see it
    // half done.
    game.set_fault(GameMirror::CLIENT_JAR, GameMirror::Fault::Slow);
    PackMirror pack(server);
    pack.add_sample_mods(2);
    fakes::IsolatedHome home(server.url());
    const fs::path jar = client_jar_path(home.data_root());
    {
        fakes::ChildProcess p({fakes::built_program("torvane-launcher"), "--selftest"});
        bool partial = false;
        // Polls for about 30 seconds at most (600 times 50 ms). The folder may not exist yet; with
        // the error code the iterator is then simply empty and the next round tries again.
        for (int i = 0; i < 600 && !partial; ++i) {
            std::this_thread::sleep_for(50ms);
            std::error_code ec;
            for (auto& e : fs::directory_iterator(jar.parent_path(), ec))
                partial |= is_temp_name(e.path().filename().string()) && e.file_size(ec) > 0;
        }
        ASSERT_TRUE(partial) << "the client download never started";
        // SIGKILL cannot be caught, so the launcher gets no chance to tidy up. wait() reports
        // death by a signal as its negative number, here -9.
        ASSERT_EQ(::kill(p.pid(), SIGKILL), 0);
        EXPECT_EQ(p.wait(10s), -SIGKILL);
    }
    // The jar must not appear under its final name before it is complete; the partial bytes stay
    // under a temporary name, which the next run has to clear away.
    EXPECT_FALSE(fs::exists(jar));
    EXPECT_TRUE(fakes::has_temp_files(game_dir(home.data_root())));

    game.set_fault(GameMirror::CLIENT_JAR, GameMirror::Fault::None);
    SelftestRun again = selftest();
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(fakes::read_text(jar), game.file(GameMirror::CLIENT_JAR).content);
    EXPECT_FALSE(fakes::has_temp_files(game_dir(home.data_root())));
}

// Another launcher holds the data root: the self-check says it waits, once, then goes on.
TEST(Selftest, WaitingForAnotherLauncherIsPrinted) {
    fakes::FakeServer server;
    GameMirror game(server);
    PackMirror pack(server);
    pack.add_sample_mods(2);
    fakes::IsolatedHome home(server.url());
    // Taken before the launcher starts; otherwise the launcher could get the lock first and never
    // print the waiting line.
    fakes::DataRootLockHolder other(home.data_root());
    fakes::ChildProcess p({fakes::built_program("torvane-launcher"), "--selftest"});
    EXPECT_EQ(p.read_line(60s), "== INSTALL (MC 26.1.2 + Fabric 0.19.3) ==");
    EXPECT_EQ(p.read_line(60s), "  [0/0] En attente d'une autre installation…");
    other.release();
    EXPECT_EQ(p.read_line(60s), "  [0/1] Version Mojang…");
    std::string rest = p.read_all_stdout(120s);
    EXPECT_EQ(p.wait(10s), 0) << p.read_all_stderr(1s);
    EXPECT_EQ(rest.find("En attente"), std::string::npos) << rest;
    EXPECT_NE(rest.find("== SELFTEST OK ==\n"), std::string::npos) << rest;
}

TEST(Selftest, TwoSelfChecksAtOnceTakeTurnsOverOneDataRoot) {
    fakes::FakeServer server;
    GameMirror game(server);
    PackMirror pack(server);
    pack.add_sample_mods(12);
    fakes::IsolatedHome home(server.url());
    fakes::ChildProcess a({fakes::built_program("torvane-launcher"), "--selftest"});
    fakes::ChildProcess b({fakes::built_program("torvane-launcher"), "--selftest"});
    std::string out_a = a.read_all_stdout(120s), out_b = b.read_all_stdout(120s);
    EXPECT_EQ(a.wait(10s), 0) << a.read_all_stderr(1s);
    EXPECT_EQ(b.wait(10s), 0) << b.read_all_stderr(1s);
    // Whichever ran second found every file in place.
    EXPECT_EQ(game.file_requests(), game.installed_files(Platform::host().os_name).size());
    // Twelve for both runs together, not 24: the run that waited must look at the files after it
    // gets its turn.
    EXPECT_EQ(pack.file_requests(), 12u);
    // Either process may go first, so the order is read from the output. The space before the
    // number matters: without it, "0 téléchargés" would also match a count such as 10.
    bool a_first = out_a.find(" 12 téléchargés") != std::string::npos;
    EXPECT_NE((a_first ? out_b : out_a).find(" 0 téléchargés"), std::string::npos) << out_a << out_b;
}

}  // namespace
}  // namespace torvane
