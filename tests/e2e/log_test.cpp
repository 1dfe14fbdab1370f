// The support log as the built programs write it: what a failed and a successful self-check leave
// there, and that a log that cannot be written changes nothing else.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <regex>
#include <sstream>
#include <thread>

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

// The texts of the log's lines (after time and pid), each checked to carry both.
std::vector<std::string> log_texts(const fs::path& file) {
    static const std::regex head(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \d+ )");
    std::vector<std::string> texts;
    std::istringstream in(fakes::read_text(file));
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        EXPECT_TRUE(std::regex_search(line, m, head)) << line;
        texts.push_back(m.suffix());
    }
    return texts;
}

bool has(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

const std::regex START(R"(start torvane-launcher --selftest \d+\.\d+\.\d+( \(unsigned\))? \(linux x64, Linux \S+ \S+\))");

TEST(SupportLog, SelfCheckLogsStartStepsEveryTransferAndOutcome) {
    fakes::FakeServer server;
    GameMirror game(server);
    PackMirror pack(server, "Torvane", "3.1.0");
    pack.add_sample_mods(3);
    fakes::IsolatedHome home(server.url());
    const std::string loader = "libraries/net/fabricmc/fabric-loader/0.19.3/fabric-loader-0.19.3.jar";
    game.set_fault(loader, GameMirror::Fault::NotFound);

    fakes::LauncherRun failed = fakes::run_launcher();
    ASSERT_EQ(failed.status, 1) << failed.err;
    std::vector<std::string> first = log_texts(home.log_file());
    ASSERT_GE(first.size(), 3u);
    EXPECT_TRUE(std::regex_match(first[0], START)) << first[0];
    EXPECT_EQ(first[1], "selftest: install into " + home.data_root().string());
    // The whole chain, as the self-check printed it.
    ASSERT_TRUE(failed.err.starts_with("ERREUR INSTALL: lib fabric")) << failed.err;
    const std::string chain = failed.err.substr(std::string("ERREUR INSTALL: ").size(),
                                                failed.err.size() - std::string("ERREUR INSTALL: \n").size());
    EXPECT_TRUE(has(first, "selftest failed at INSTALL: " + chain)) << chain;
    const std::string missing = "http GET " + server.url() + game.file(loader).url_path + " 404 ";
    EXPECT_TRUE(std::any_of(first.begin(), first.end(), [&](const std::string& t) {
        return t.starts_with(missing) && t.find(" ms: HTTP status client error (404") != std::string::npos;
    })) << missing;

    game.set_fault(loader, GameMirror::Fault::None);
    server.clear_log();
    fakes::LauncherRun passed = fakes::run_launcher();
    ASSERT_EQ(passed.status, 0) << passed.err;
    std::vector<std::string> all = log_texts(home.log_file());
    ASSERT_GT(all.size(), first.size());
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + first.size()), first) << "appended, not replaced";
    const std::vector<std::string> second(all.begin() + first.size(), all.end());

    std::vector<std::string> steps;
    std::multiset<std::string> transfers;
    static const std::regex transfer(R"(http (GET|POST) (\S+) (\d+) (\d+) B \d+ ms)");
    for (const std::string& t : second) {
        std::smatch m;
        if (std::regex_match(t, m, transfer)) {
            EXPECT_EQ(m[3], "200") << t;
            transfers.insert(m[1].str() + " " + m[2].str());
        } else {
            steps.push_back(t);
        }
    }
    ASSERT_EQ(steps.size(), 6u) << testing::PrintToString(steps);
    EXPECT_TRUE(std::regex_match(steps[0], START)) << steps[0];
    EXPECT_EQ(steps[1], "selftest: install into " + home.data_root().string());
    EXPECT_EQ(steps[2], "selftest: install ok, " + std::to_string(game.classpath(Platform::host().os_name).size()) +
                            " jars");
    EXPECT_EQ(steps[3], "selftest: modsync");
    EXPECT_EQ(steps[4], "selftest: modsync ok, pack v3.1.0, 3 downloaded, 0 deleted, 3 files");
    EXPECT_TRUE(std::regex_match(steps[5], std::regex(R"(selftest ok \(\d+ ms\))"))) << steps[5];

    // One line for each request the services saw, and its size.
    std::multiset<std::string> requested;
    for (const auto& r : server.requests()) requested.insert(r.method + " " + server.url() + r.target);
    EXPECT_EQ(transfers, requested);
    const GameMirror::File& jar = game.file(loader);  // the one file the first run could not fetch
    const std::string jar_line = "http GET " + server.url() + jar.url_path + " 200 " +
                                 std::to_string(jar.content.size()) + " B ";
    EXPECT_TRUE(std::any_of(second.begin(), second.end(), [&](const std::string& t) { return t.starts_with(jar_line); }))
        << jar_line;
}

// The lines of finished transfers reach the file while a long one goes on (the client jar, served
// at 16 KiB/s for minutes, beside which the batch fetches every other file), so a launcher killed
// then leaves them in its log.
TEST(SupportLog, FinishedTransfersAreInTheFileWhileALongOneRunsAndAfterAKill) {
    fakes::FakeServer server;
    GameMirror game(server, GameMirror::Options{.client_bytes = 4 << 20});
    PackMirror pack(server);
    const std::string jar = game.file(GameMirror::CLIENT_JAR).url_path;
    server.serve_slow(jar, game.file(GameMirror::CLIENT_JAR).content, 4096, 250ms);
    fakes::IsolatedHome home(server.url());
    fakes::ChildProcess launcher({fakes::built_program("torvane-launcher"), "--selftest"});

    // The answered requests, but the jar's, without a line in the log.
    const auto unlogged = [&] {
        const std::vector<std::string> texts = log_texts(home.log_file());
        std::vector<std::string> missing;
        for (const auto& r : server.requests()) {
            if (r.path == jar) continue;
            const std::string line = "http GET " + server.url() + r.target + " 200 ";
            if (std::none_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.starts_with(line); }))
                missing.push_back(r.target);
        }
        return missing;
    };
    std::vector<std::string> missing{"(nothing asked yet)"};
    for (int i = 0; i < 200 && !missing.empty(); ++i) {
        std::this_thread::sleep_for(100ms);
        missing = server.count(jar) > 0 ? unlogged() : missing;
    }
    EXPECT_EQ(missing, std::vector<std::string>()) << "20 s after the start, with the client jar still coming";
    ASSERT_EQ(::kill(launcher.pid(), SIGKILL), 0);
    EXPECT_EQ(launcher.wait(30s), -SIGKILL);
    EXPECT_EQ(unlogged(), std::vector<std::string>()) << "after the kill";
    EXPECT_GT(server.requests().size(), 10u);
}

// A log folder that cannot exist, a directory where the file goes, a full disk: the self-check
// runs and prints exactly as it does with a log.
TEST(SupportLog, UnwritableLogNeverFailsTheLauncher) {
    fakes::FakeServer server;
    GameMirror game(server);
    PackMirror pack(server);
    pack.add_sample_mods(2);
    fakes::IsolatedHome home(server.url());
    fakes::write_text(home.dir() / "a-file", "x");
    fs::create_directories(home.dir() / "dir-in-place" / "TorvaneLauncher" / "launcher.log");
    fs::create_directories(home.dir() / "full" / "TorvaneLauncher");
    fs::create_symlink("/dev/full", home.dir() / "full" / "TorvaneLauncher" / "launcher.log");

    for (const char* state : {"a-file", "dir-in-place", "full"}) {
        home.env().set("XDG_STATE_HOME", (home.dir() / state).string());
        fakes::LauncherRun run = fakes::run_launcher();
        EXPECT_EQ(run.status, 0) << state << ": " << run.err;
        EXPECT_EQ(run.err, "") << state;
        EXPECT_TRUE(run.out.ends_with("== SELFTEST OK ==\n")) << state << ": " << run.out;

        fakes::StdioLauncher stdio(fakes::built_program("torvane-stdio"));
        EXPECT_EQ(stdio.call("get_servers", Json::object(), 60s)["ok"], true) << state;
    }
    EXPECT_EQ(fakes::read_text(home.dir() / "a-file"), "x");
}

}  // namespace
}  // namespace torvane
