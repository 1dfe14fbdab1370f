// Tokens stay where they belong: after signing in, playing, failing and signing in again in a new
// process, no refresh token appears in anything the launcher printed or wrote except "auth.json",
// and no access token anywhere but the game's command line. "auth.json" is owner-only throughout.
// The support log tells what happened (sign-in, transfers, play steps, the game's pid and exit)
// without a token, the authorization code or a query string.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "core/files.h"
#include "core/paths.h"
#include "fakes/child_process.h"
#include "fakes/fake_server.h"
#include "fakes/game_mirror.h"
#include "fakes/java_runtime.h"
#include "fakes/microsoft_services.h"
#include "fakes/pack_mirror.h"
#include "fakes/stand_in_game.h"
#include "fakes/test_env.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

constexpr const char* AUTH_CODE = "M.C105_e2e.2.U.7f3a9c1e-5b2d-4e8f";
constexpr const char* CATALOGUE = R"({"servers":[{"id":"vexo","name":"Vexo","address":"vexo.example"}]})";

auto answer_of(int id) {
    return [id](const Json& line) { return line.contains("id") && line["id"] == id; };
}

// Watches the data root while it lives: every file there whose name speaks of "auth" (the record
// and its temporaries) must be owner-only whenever it is seen.
class ModeWatch {
public:
    explicit ModeWatch(fs::path root) : m_root(std::move(root)), m_thread([this] { run(); }) {}
    ~ModeWatch() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    std::vector<std::string> bad() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        return m_bad;
    }
    size_t seen() const { return m_seen; }

private:
    void run() {
        while (!m_stop) {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(m_root, ec)) {
                const std::string name = e.path().filename().string();
                if (name.find("auth") == std::string::npos) continue;
                struct stat st{};
                if (::lstat(e.path().c_str(), &st) != 0) continue;
                ++m_seen;
                if ((st.st_mode & 07777) != 0600) m_bad.push_back(name + " " + std::to_string(st.st_mode & 07777));
            }
            std::this_thread::sleep_for(1ms);
        }
    }

    fs::path m_root;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_seen{0};
    std::vector<std::string> m_bad;
    std::thread m_thread;
};

TEST(Secrets, NoTokenLeaksIntoOutputOrFiles) {
    fakes::FakeServer server;
    fakes::GameMirror mirror{server};
    fakes::PackMirror pack{server};
    fakes::MicrosoftServices ms{server};
    fakes::IsolatedHome home{server.url()};
    mirror.set_content(fakes::GameMirror::CLIENT_JAR, fakes::stand_in_game_jar());
    pack.add_sample_mods(3);
    server.serve("/mods/torvane-servers.json", CATALOGUE);
    home.env().set("TORVANE_CLIENT_ID", "0123456789abcdef").set("TORVANE_STAND_IN_SECONDS", "0");
    fs::create_directories(home.data_root());

    std::set<std::string> refresh_tokens;
    std::string played_token;  // the access token the game was started with
    std::string printed;
    std::vector<std::string> mode_faults;
    size_t mode_checks = 0;
    {
        ModeWatch watch(home.data_root());
        {
            fakes::StdioLauncher launcher(fakes::built_program("torvane-stdio"));
            launcher.send(Json{{"id", 900}, {"cmd", "microsoft_login"}, {"args", Json::object()}});
            launcher.wait_for([](const Json& l) { return l.contains("window") && l["window"] == "open"; }, 30s);
            launcher.send(Json{{"navigate", "ms-login"}, {"url", server.url() + "/oauth20_desktop.srf?code=" + AUTH_CODE}});
            ASSERT_EQ(launcher.wait_for(answer_of(900), 30s)["ok"], true);
            refresh_tokens.insert(ms.last_refresh_token());

            ASSERT_EQ(launcher
                          .call("set_config", Json{{"ramMb", 1024},
                                                   {"server", "vexo"},
                                                   {"javaPath", (fakes::system_java_home() / "bin/java").string()}})["ok"],
                      true);
            Json played = launcher.call("play", Json{{"id", "vexo"}, {"address", "127.0.0.1"}, {"port", 25565}}, 300s);
            ASSERT_EQ(played["ok"], true) << dump_compact(played);
            launcher.wait_for([](const Json& l) { return l.contains("event") && l["event"] == "game-exited"; }, 60s);
            played_token = ms.minecraft_token();

            // Failing steps: a corrupted mod, then a Java path that does not exist.
            pack.set_fault("mods/mod-001.jar", fakes::PackMirror::Fault::WrongDigest);
            EXPECT_EQ(launcher.call("play", Json{{"id", "vexo"}, {"address", "127.0.0.1"}, {"port", 25565}}, 300s)["ok"],
                      false);
            pack.set_fault("mods/mod-001.jar", fakes::PackMirror::Fault::None);
            launcher.call("set_config", Json{{"ramMb", 1024}, {"server", "vexo"}, {"javaPath", "/nonexistent/java"}});
            // (no runtime is served: the Java step fails unless a runtime is already there)
            launcher.call("play", Json{{"id", "vexo"}, {"address", "127.0.0.1"}, {"port", 25565}}, 300s);
            for (const Json& line : launcher.lines()) printed += dump_compact(line) + "\n";
            launcher.process().close_input();
            printed += launcher.process().read_all_stdout(10s);
            printed += launcher.process().read_all_stderr(10s);
        }
        {
            // A new process signs in silently with the stored record (a new refresh token).
            fakes::StdioLauncher launcher(fakes::built_program("torvane-stdio"));
            ASSERT_EQ(launcher.call("silent_login", Json::object(), 30s)["ok"], true);
            refresh_tokens.insert(ms.last_refresh_token());
            for (const Json& line : launcher.lines()) printed += dump_compact(line) + "\n";
            launcher.process().close_input();
            printed += launcher.process().read_all_stdout(10s);
            printed += launcher.process().read_all_stderr(10s);
        }
        mode_checks = watch.seen();
        mode_faults = watch.bad();
    }
    EXPECT_TRUE(mode_faults.empty()) << mode_faults.front();
    EXPECT_GT(mode_checks, 0u);

    std::set<std::string> access_tokens;
    for (const std::string& t : ms.issued_tokens())
        if (!refresh_tokens.contains(t)) access_tokens.insert(t);
    ASSERT_TRUE(access_tokens.contains(played_token));
    ASSERT_FALSE(refresh_tokens.contains(""));

    for (const std::string& t : refresh_tokens) EXPECT_EQ(printed.find(t), std::string::npos) << "refresh token printed";
    for (const std::string& t : access_tokens) EXPECT_EQ(printed.find(t), std::string::npos) << "access token printed";

    // Every file the launcher wrote (the home holds nothing else).
    size_t scanned = 0;
    const fs::path auth = auth_path(home.data_root());
    const fs::path game_command_line = game_dir(home.data_root()) / "launch-args.txt";
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home.dir(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file() || it->is_symlink()) continue;
        const std::string bytes = fakes::read_text(it->path());
        ++scanned;
        if (it->path() != auth) {
            for (const std::string& t : refresh_tokens) EXPECT_EQ(bytes.find(t), std::string::npos) << it->path();
        }
        if (it->path() != game_command_line) {
            for (const std::string& t : access_tokens) EXPECT_EQ(bytes.find(t), std::string::npos) << it->path();
        }
    }
    EXPECT_GT(scanned, 10u);
    EXPECT_NE(fakes::read_text(game_command_line).find(played_token), std::string::npos);

    // The log was among the files scanned for tokens above.
    ASSERT_TRUE(fs::is_regular_file(home.log_file()));
    const std::string log = fakes::read_text(home.log_file());
    for (const std::string& expected : std::vector<std::string>{
             "start torvane-stdio ", "command microsoft_login ok (", "http POST " + server.url() + "/oauth20_token.srf 200 ",
          "http GET " + server.url() + "/minecraft/profile 200 ", "play vexo on 127.0.0.1:25565", "play: install",
          "play: launch with " + (fakes::system_java_home() / "bin/java").string() + ", heap 1024 MB, machine ",
          "command play failed (", ": hash invalide pour mods/mod-001.jar (fichier corrompu)",
          "command silent_login ok ("}) {
        EXPECT_NE(log.find(expected), std::string::npos) << expected;
    }
    std::smatch started;
    ASSERT_TRUE(std::regex_search(log, started, std::regex("game-started vexo, pid (\\d+)\n")));
    EXPECT_NE(log.find("game-exited vexo, pid " + started[1].str() + ", status 0\n", started.position()),
              std::string::npos);
    EXPECT_EQ(log.find(AUTH_CODE), std::string::npos);
    for (size_t at = log.find("://"); at != std::string::npos; at = log.find("://", at + 1)) {
        const std::string address = log.substr(at, log.find_first_of(" \n", at) - at);
        EXPECT_EQ(address.find_first_of("?#@"), std::string::npos) << address;
    }
}

}  // namespace
}  // namespace torvane
