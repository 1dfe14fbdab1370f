// The self-check killed (SIGKILL) at random moments of a fresh installation against a slow
// mirror, many times over: no kill may leave a file at its final path that is not the verified
// one, and the run after the last kill completes, verifies everything and leaves no temporary file.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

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

// Files at their final paths that differ from the published ones, and temporary files anywhere
// in the data root.
struct Scan {
    std::vector<std::string> wrong, temps;
};

Scan scan(const fs::path& root, const GameMirror& mirror, const PackMirror& pack) {
    const fs::path game = game_dir(root);
    std::map<std::string, const std::string*> expected;
    for (const auto& f : mirror.files()) expected[f.relative] = &f.content;
    for (const auto& f : pack.files()) expected[f.path] = &f.content;
    Scan out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        if (is_temp_name(it->path().filename().string())) {
            out.temps.push_back(it->path().string());
            continue;
        }
        auto found = expected.find(it->path().lexically_relative(game).generic_string());
        if (found != expected.end() && fakes::read_text(it->path()) != *found->second) out.wrong.push_back(found->first);
    }
    return out;
}

TEST(Crash, KilledAtRandomMomentsThenCompletedLosesNothing) {
    const int trials = fakes::long_tests() ? 30 : 4;
    fakes::FakeServer server;
    // A client jar of 2 MiB in 64 KiB pieces 50 ms apart keeps a fresh run busy for seconds.
    GameMirror game(server, GameMirror::Options{.assets = 120, .client_bytes = 2 << 20});
    game.set_fault(GameMirror::CLIENT_JAR, GameMirror::Fault::Slow);
    PackMirror pack(server);
    pack.add_sample_mods(20);
    fakes::IsolatedHome home(server.url());
    const fs::path game_path = game_dir(home.data_root());

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> moment_ms(0, 2500);
    const std::string jar_path = game.file(GameMirror::CLIENT_JAR).url_path;
    int killed = 0;  // kills that hit a running process, not one that had already ended
    for (int trial = 0; trial < trials; ++trial) {
        std::string moment;
        {
            fakes::ChildProcess p({fakes::built_program("torvane-launcher"), "--selftest"});
            if (trial == 0) {
                // The first kill lands inside the client jar's body: its request has come, the
                // whole body takes at least 1.6 s, and the kill follows its first pieces.
                const size_t before = server.count(jar_path);
                for (int waited = 0; server.count(jar_path) == before && waited < 120000; waited += 10)
                    std::this_thread::sleep_for(10ms);
                ASSERT_GT(server.count(jar_path), before) << "the client jar was never requested";
                std::this_thread::sleep_for(300ms);
                moment = "300 ms into the client jar";
            } else {
                const int ms = moment_ms(random);
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                moment = std::to_string(ms) + " ms";
            }
            ::kill(p.pid(), SIGKILL);
            const bool hit = p.wait(10s) == -SIGKILL;
            killed += hit;
            if (trial == 0) {
                EXPECT_TRUE(hit) << "the self-check ended before its kill inside the client jar";
            }
        }
        Scan after_kill = scan(home.data_root(), game, pack);
        EXPECT_TRUE(after_kill.wrong.empty()) << "trial " << trial << " killed at " << moment << ": " << after_kill.wrong.front();
    }
    EXPECT_GT(killed, 0);

    fakes::ChildProcess p({fakes::built_program("torvane-launcher"), "--selftest"});
    const std::string out = p.read_all_stdout(300s);
    const std::string err = p.read_all_stderr(10s);
    ASSERT_EQ(p.wait(10s), 0) << out << err;
    EXPECT_NE(out.find("== SELFTEST OK =="), std::string::npos);
    Scan done = scan(home.data_root(), game, pack);
    EXPECT_TRUE(done.wrong.empty()) << done.wrong.front();
    EXPECT_TRUE(done.temps.empty()) << "stale temporary file: " << done.temps.front();
    for (const auto* f : game.installed_files(Platform::host().os_name))
        EXPECT_EQ(GameMirror::sha1_of(fakes::read_text(game_path / f->relative)), GameMirror::sha1_of(f->content)) << f->relative;
    for (const auto& f : pack.files())
        EXPECT_EQ(PackMirror::sha1_of(fakes::read_text(game_path / f.path)), PackMirror::sha1_of(f.content)) << f.path;
    std::cout << "[ crash    ] " << trials << " trials, " << killed << " killed\n";
}

// Closing the window ends the launcher at once, wherever it was writing. The next run that
// takes the data-root lock removes every temporary such a run left, in the whole data root, and
// none that a live process (here: this test) is still writing.
TEST(Crash, TheNextRunSweepsTemporariesOfEndedRunsOnly) {
    fakes::FakeServer server;
    GameMirror game(server);
    PackMirror pack(server);
    pack.add_sample_mods(2);
    fakes::IsolatedHome home(server.url());
    const auto stale = fakes::plant_temporaries(home.data_root(), fakes::dead_pid());
    const auto live = fakes::plant_temporaries(home.data_root(), static_cast<int>(::getpid()));

    fakes::LauncherRun run = fakes::run_launcher();
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    for (const fs::path& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
    for (const fs::path& p : live) EXPECT_TRUE(fs::exists(p)) << p;
}

}  // namespace
}  // namespace torvane
