// The self-check's downloads under pressure: few descriptors, a failure among slow transfers.
#include <gtest/gtest.h>

#include <atomic>

#include "core/paths.h"
#include "fakes/child_process.h"
#include "fakes/fake_server.h"
#include "fakes/game_mirror.h"
#include "fakes/pack_mirror.h"
#include "fakes/test_env.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fakes::GameMirror;

// n counts assets only, from zero: the && skips the decrement for files of another origin, so n =
// 2 passes two assets and returns the third. The reference points into the game's own list.
const GameMirror::File& nth_asset(const GameMirror& game, size_t n) {
    for (const auto& f : game.files())
        if (f.origin == GameMirror::Origin::Asset && n-- == 0) return f;
    throw std::out_of_range("asset");
}

TEST(Transfers, OneSlowEarlyAssetWithSixtyFourDescriptorsCompletes) {
    // Every later asset arrives while the first one trickles in: they all wait for it, closed.
    fakes::FakeServer server;
    GameMirror game(server, GameMirror::Options{.assets = 400});
    const GameMirror::File& first = nth_asset(game, 0);
    server.serve_slow(first.url_path, first.content, 1, 400ms);
    fakes::PackMirror pack(server);
    pack.add_sample_mods(3);
    fakes::IsolatedHome home(server.url());

    // The limit is set in a shell and inherited through exec, which also makes the launcher take
    // over the shell's pid, so the exit status read below is its own. The program path arrives as
    // $0 and needs no escaping inside the script.
    fakes::ChildProcess p({"/bin/sh", "-c", "ulimit -n 64 && exec \"$0\" --selftest", fakes::built_program("torvane-launcher")});
    std::string out = p.read_all_stdout(180s);
    std::string err = p.read_all_stderr(10s);
    EXPECT_EQ(p.wait(10s), 0) << err;
    EXPECT_NE(out.find("== SELFTEST OK =="), std::string::npos) << out << err;
    EXPECT_EQ(fakes::read_text(game_dir(home.data_root()) / first.relative), first.content);
}

TEST(Transfers, AFailureEndsTheSelfCheckWhileLaterTransfersAreSlow) {
    // Asset 40 answers 404 once the assets after it are under way; each of those would take 30 s.
    fakes::FakeServer server;
    GameMirror game(server);
    // Assets 41 to 59 each take 300 steps of 100 ms, the 30 s that the run must not wait for.
    for (size_t i = 41; i < 60; ++i) server.serve_trickle(nth_asset(game, i).url_path, 300, 100ms);
    // Written on a server thread and read here, hence atomic; zero means the 404 was never sent.
    auto answered = std::make_shared<std::atomic<Clock::rep>>(0);
    server.route("GET", nth_asset(game, 40).url_path, [&server, answered](const httplib::Request&, httplib::Response& res) {
        // Holds the 404 until the server has seen 60 requests, or for about 2 s (200 waits of 10
        // ms), so that the failure lands among running transfers.
        for (int i = 0; i < 200 && server.requests().size() < 60; ++i) std::this_thread::sleep_for(10ms);
        res.status = 404;
        *answered = Clock::now().time_since_epoch().count();
    });
    fakes::PackMirror pack(server);
    pack.add_sample_mods(3);
    fakes::IsolatedHome home(server.url());

    fakes::LauncherRun run = fakes::run_launcher({"--selftest"}, 120s);
    auto ended = Clock::now();
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with("ERREUR INSTALL: HTTP status client error (404) for url (" + server.url() +
                                    nth_asset(game, 40).url_path + ")"))
        << run.err;
    ASSERT_NE(*answered, 0);
    auto after_answer = ended - Clock::time_point(Clock::duration(*answered));
    EXPECT_LT(after_answer, 10s) << "the self-check waited for transfers of later assets (30 s each)";
    EXPECT_FALSE(fakes::has_temp_files(home.data_root()));
}

}  // namespace
}  // namespace torvane
