// A game that goes wrong, end to end: build/torvane-stdio against fake services, a real JVM
// running a stand-in game that prints a chosen log and exits with a chosen status.
#include <gtest/gtest.h>

#include "core/paths.h"
#include "fakes/app_mirror.h"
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

auto exited(const std::string& id) {
    return [id](const Json& l) { return l.contains("event") && l["event"] == "game-exited" && l["payload"]["id"] == id; };
}

std::vector<std::string> kept_outputs(const fs::path& logs) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(logs, ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("launcher-")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class GameCrash : public testing::Test {
protected:
    GameCrash() {
        mirror.set_content(fakes::GameMirror::CLIENT_JAR, fakes::stand_in_game_jar());
        pack.add_sample_mods(2);
        server.serve("/mods/torvane-servers.json", R"({"servers":[{"id":"vexo","name":"Vexo","address":"vexo.example"}]})");
        // A machine of 8 GB: the heap goes up to 6144 MB.
        home.env().set("TORVANE_CLIENT_ID", "0123456789abcdef").set("TORVANE_MACHINE_MB", "8192");
    }

    void sign_in(fakes::StdioLauncher& launcher) {
        launcher.send(Json{{"id", 900}, {"cmd", "microsoft_login"}, {"args", Json::object()}});
        launcher.wait_for([](const Json& l) { return l.contains("window") && l["window"] == "open"; }, 30s);
        launcher.send(Json{{"navigate", "ms-login"}, {"url", server.url() + "/oauth20_desktop.srf?code=e2e-code-7f3a"}});
        Json answer = launcher.wait_for([](const Json& l) { return l.contains("id") && l["id"] == 900; }, 30s);
        ASSERT_EQ(answer["ok"], true) << dump_compact(answer);
    }

    // One play of "vexo" with the settings given; the game-exited payload.
    Json play(fakes::StdioLauncher& launcher, uint32_t ram_mb) {
        Json set = launcher.call("set_config", Json{{"ramMb", ram_mb},
                                                    {"server", "vexo"},
                                                    {"javaPath", (fakes::system_java_home() / "bin/java").string()}});
        EXPECT_EQ(set["ok"], true);
        Json answer = launcher.call("play", Json{{"id", "vexo"}, {"address", "127.0.0.1"}, {"port", 25565}}, 300s);
        EXPECT_EQ(answer["ok"], true) << dump_compact(answer);
        if (answer["ok"] != true) return Json();
        games.add(answer["value"].get<pid_t>());
        return launcher.wait_for(exited("vexo"), 60s)["payload"];
    }

    fs::path game() const { return game_dir(home.data_root()); }

    fakes::FakeServer server;
    fakes::GameMirror mirror{server};
    fakes::PackMirror pack{server};
    fakes::MicrosoftServices ms{server};
    fakes::IsolatedHome home{server.url()};
    fakes::KillOnExit games;
};

TEST_F(GameCrash, TheCauseTheKeptOutputAndARedactedReport) {
    const fs::path log = home.dir() / "game-output.txt";
    fakes::write_text(log, "[12:00:00] [main/INFO]: Loading Minecraft 26.1.2 with Fabric Loader 0.19.3\n");
    // The game prints its own log and ends normally, after ten earlier starts were kept.
    home.env().set("TORVANE_STAND_IN_LOG", log.string()).set("TORVANE_STAND_IN_SECONDS", "0.2");
    const fs::path logs = game() / "logs";
    fs::create_directories(logs);
    for (int i = 0; i < 10; ++i) fakes::write_text(logs / ("launcher-2026-01-0" + std::to_string(i) + "-000000.log"), "old");

    fakes::StdioLauncher first(fakes::built_program("torvane-stdio"));
    sign_in(first);
    // A value saved on a bigger machine: the game gets the most this one allows.
    Json normal = play(first, 12288);
    EXPECT_EQ(dump_compact(normal), R"({"id":"vexo","code":0,"signal":null,"cause":null,"message":null,"action":null})");
    auto args = fakes::read_command_line(game() / "launch-args.txt");
    auto has = [&](const std::string& a) { return std::find(args.begin(), args.end(), a) != args.end(); };
    EXPECT_TRUE(has("-Xmx6144M"));
    EXPECT_TRUE(has("-XX:+UseG1GC"));
    Json config = first.call("get_config");
    EXPECT_EQ(config["value"]["ram_mb"], 6144);
    EXPECT_EQ(config["value"]["ram_saved_mb"], 12288);
    auto kept = kept_outputs(logs);
    ASSERT_EQ(kept.size(), 10u);
    EXPECT_EQ(kept.front(), "launcher-2026-01-01-000000.log");  // the oldest went
    EXPECT_NE(fakes::read_text(logs / kept.back()).find("Loading Minecraft 26.1.2"), std::string::npos);

    // The game inherits the launcher's environment: a launcher of its own for this way of ending.
    home.env().set("TORVANE_STAND_IN_EXIT_CODE", "1");
    fakes::StdioLauncher launcher(fakes::built_program("torvane-stdio"));
    ASSERT_NE(launcher.call("silent_login")["value"], nullptr);  // the sign-in kept by the first
    // Now it runs out of memory, printing what a game may print: the token it was given, a
    // sign-in address with its code, paths in the player's home.
    const std::string token = ms.minecraft_token();
    fakes::write_text(log, "[12:00:00] [main/INFO]: Launching with --accessToken " + token + " --username Steve\n"
                           "[12:00:01] [main/INFO]: Redirect " + server.url() + "/oauth20_desktop.srf?code=e2e-code-7f3a\n"
                           "[12:00:02] [main/INFO]: Saves in " + game().string() + "/saves\n"
                           "[12:41:55] [Server thread/ERROR]: Encountered an unexpected exception\n"
                           "java.lang.OutOfMemoryError: Java heap space\n"
                           "\tat net.minecraft.server.MinecraftServer.tickServer(MinecraftServer.java:920)\n");
    Json crash = play(launcher, 4096);
    EXPECT_EQ(dump_compact(crash), R"({"id":"vexo","code":1,"signal":null,"cause":"out_of_memory",)"
                                   R"("message":"Le jeu a manqué de mémoire.","action":{"ram_mb":6144}})");

    Json report = launcher.call("crash_report", Json{{"id", "vexo"}});
    ASSERT_EQ(report["ok"], true) << dump_compact(report);
    const std::string text = report["value"];
    for (const char* part : {"Rapport Torvane Launcher ", "Mémoire : 4096 Mo (machine : 8192 Mo)", "Pack : 1.0.0",
                             "Cause : out_of_memory — Le jeu a manqué de mémoire.", "Fin : ", "code 1",
                             "java.lang.OutOfMemoryError: Java heap space", "Saves in ~/data/TorvaneLauncher/game/saves",
                             "--accessToken [masqué]", "/oauth20_desktop.srf\n", "play vexo on 127.0.0.1:25565"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    }
    // No secret of the sign-in, no code, no home path.
    std::vector<std::string> secrets = ms.issued_tokens();
    ASSERT_FALSE(secrets.empty());
    secrets.push_back("e2e-code-7f3a");
    secrets.push_back(home.dir().string());
    for (const std::string& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;

    // The page's two buttons: the same text on the clipboard, the logs folder in the file manager.
    ASSERT_EQ(launcher.call("copy_crash_report", Json{{"id", "vexo"}})["ok"], true);
    Json clip = launcher.wait_for([](const Json& l) { return l.contains("clipboard"); }, 10s);
    EXPECT_EQ(clip["clipboard"], text);
    ASSERT_EQ(launcher.call("open_logs", Json{{"id", "vexo"}})["ok"], true);
    Json folder = launcher.wait_for([](const Json& l) { return l.contains("open"); }, 10s);
    EXPECT_EQ(dump_compact(folder), R"({"open":"folder","path":")" + logs.string() + R"("})");
    EXPECT_EQ(launcher.call("crash_report", Json{{"id", "mirel"}})["error"],
              "Aucun lancement de cette entrée depuis l'ouverture du lanceur.");
}

}  // namespace
}  // namespace torvane
