// The play sequence end to end: build/torvane-stdio against fake services for every outside
// service, with a real JVM running a stand-in game.
#include <gtest/gtest.h>
#include <signal.h>

#include "core/paths.h"
#include "fakes/app_mirror.h"
#include "fakes/child_process.h"
#include "fakes/fake_server.h"
#include "fakes/game_mirror.h"
#include "fakes/java_runtime.h"
#include "fakes/microsoft_services.h"
#include "fakes/pack_mirror.h"
#include "fakes/servers_dat_reader.h"
#include "fakes/stand_in_game.h"
#include "fakes/test_env.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

constexpr const char* CATALOGUE = R"({"servers":[
    {"id":"vexo","name":"Vexo","address":"vexo.example","emoji":"🚀"},
    {"id":"mirel","name":"Mirel","address":"mirel.example","port":25570},
    {"id":"quillo","name":"Quillo","kind":"app","manifest":"x"}]})";

auto answer_of(int id) {
    return [id](const Json& line) { return line.contains("id") && line["id"] == id; };
}

auto event_named(const std::string& name, const std::string& id) {
    return [name, id](const Json& line) {
        return line.contains("event") && line["event"] == name && line["payload"]["id"] == id;
    };
}

Json play_args(const std::string& id, const std::string& address = "127.0.0.1", int port = 25565) {
    return Json{{"id", id}, {"address", address}, {"port", port}};
}

class PlayEndToEnd : public testing::Test {
protected:
    PlayEndToEnd() {
        mirror.set_content(fakes::GameMirror::CLIENT_JAR, fakes::stand_in_game_jar());
        pack.add_sample_mods(3).add("config/torvane.toml", "x = 1\n");
        server.serve("/mods/torvane-servers.json", CATALOGUE);
        home.env().set("TORVANE_CLIENT_ID", "0123456789abcdef").set("TORVANE_STAND_IN_SECONDS", "0");
        // A 12 GB machine: the default heap is 4096 MB.
        home.env().set("TORVANE_MACHINE_MB", "12288");
    }

    // Signs in through the sign-in window, as the page would.
    void sign_in(fakes::StdioLauncher& launcher) {
        launcher.send(Json{{"id", 900}, {"cmd", "microsoft_login"}, {"args", Json::object()}});
        launcher.wait_for([](const Json& l) { return l.contains("window") && l["window"] == "open"; }, 30s);
        launcher.send(Json{{"navigate", "ms-login"}, {"url", server.url() + "/oauth20_desktop.srf?code=e2e"}});
        Json answer = launcher.wait_for(answer_of(900), 30s);
        ASSERT_EQ(answer["ok"], true) << dump_compact(answer);
    }

    // Uses the machine's Java, so no runtime download takes place.
    void use_system_java(fakes::StdioLauncher& launcher) {
        Json r = launcher.call("set_config", Json{{"ramMb", 1024},
                                                  {"server", "vexo"},
                                                  {"javaPath", (fakes::system_java_home() / "bin/java").string()}});
        ASSERT_EQ(r["ok"], true);
    }

    fs::path game() const { return game_dir(home.data_root()); }

    fakes::FakeServer server;
    fakes::GameMirror mirror{server};
    fakes::PackMirror pack{server};
    fakes::MicrosoftServices ms{server};
    fakes::IsolatedHome home{server.url()};
};

TEST_F(PlayEndToEnd, SignInInstallPlayAndExit) {
    fakes::serve_java_runtime(server, fakes::read_text(fakes::packed_system_runtime()), "linux", "x64");
    fakes::StdioLauncher launcher(fakes::built_program("torvane-stdio"));
    sign_in(launcher);

    launcher.send(Json{{"id", 500}, {"cmd", "play"}, {"args", play_args("vexo")}});
    // While the game directory is prepared the entry already counts as running.
    launcher.wait_for([](const Json& l) { return l.contains("event") && l["payload"]["phase"] == "install"; }, 60s);
    Json during = launcher.call("game_state", Json{{"id", "vexo"}});
    EXPECT_EQ(during["value"]["running"], true);

    Json answer = launcher.wait_for(answer_of(500), 300s);
    ASSERT_EQ(answer["ok"], true) << dump_compact(answer);
    Json started = launcher.wait_for(event_named("game-started", "vexo"), 30s);
    EXPECT_EQ(started["payload"]["pid"], answer["value"]);
    launcher.wait_for(event_named("game-exited", "vexo"), 60s);

    // Progress phases come in order, and the last one before the start is the single launch step.
    std::vector<std::string> phases;
    for (const Json& p : launcher.events("progress")) {
        std::string phase = p["phase"];
        if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"install", "mods", "java", "launch"}));
    EXPECT_EQ(dump_compact(launcher.events("progress").back()),
              R"({"done":1,"label":"Lancement du jeu…","phase":"launch","total":1})");

    Json after = launcher.call("game_state", Json{{"id", "vexo"}});
    EXPECT_EQ(dump_compact(after["value"]),
              R"({"installed":true,"needs_update":false,"running":false,"installed_version":"1.0.0","latest":"1.0.0","name":"Torvane Pack"})");

    // The game got the signed-in player, the chosen server and the files the installation made.
    auto args = fakes::read_command_line(game() / "launch-args.txt");
    ASSERT_FALSE(args.empty());
    auto has = [&](const std::string& a) { return std::find(args.begin(), args.end(), a) != args.end(); };
    EXPECT_TRUE(has("127.0.0.1:25565"));
    EXPECT_TRUE(has("Steve"));
    EXPECT_TRUE(has(ms.minecraft_token()));
    EXPECT_TRUE(has("-Xmx4096M"));
    // The server list holds the catalogue's game servers, the app entry left out.
    auto server_list = fakes::read_servers_dat(game() / "servers.dat");
    ASSERT_TRUE(server_list) << "the independent reader could not read servers.dat";
    EXPECT_EQ(dump_compact((*server_list)["servers"]),
              R"([{"name":"Torvane Vexo","ip":"vexo.example"},{"name":"Torvane Mirel","ip":"mirel.example:25570"}])");
    EXPECT_TRUE(fs::exists(game() / "mods/mod-000.jar"));
    EXPECT_TRUE(fs::exists(game() / "config/torvane.toml"));
}

TEST_F(PlayEndToEnd, WithoutSignInNothingHappens) {
    fakes::StdioLauncher launcher(fakes::built_program("torvane-stdio"));
    Json answer = launcher.call("play", play_args("vexo"));
    EXPECT_EQ(dump_compact(answer), R"({"id":1,"ok":false,"error":"Connecte-toi d'abord."})");
    EXPECT_TRUE(launcher.events("progress").empty());
    EXPECT_FALSE(fs::exists(game()));
    EXPECT_EQ(launcher.call("game_state", Json{{"id", "vexo"}})["value"]["running"], false);
}

// A service down for good on a first play: the player reads which one and what to do, the
// support log keeps the library's text.
TEST_F(PlayEndToEnd, AServiceDownIsNamedToThePlayer) {
    server.serve(fakes::GameMirror::MANIFEST_PATH, "busy", "text/plain", 503);
    fakes::StdioLauncher launcher(fakes::built_program("torvane-stdio"));
    sign_in(launcher);
    use_system_java(launcher);
    Json failed = launcher.call("play", play_args("vexo"), 300s);
    EXPECT_EQ(failed["error"], "Le serveur des versions de Mojang ne répond pas (HTTP 503). Réessaie dans quelques minutes.")
        << dump_compact(failed);
    EXPECT_EQ(server.count(fakes::GameMirror::MANIFEST_PATH), 4u);
    EXPECT_NE(fakes::read_text(home.log_file()).find("HTTP status server error (503) for url ("), std::string::npos);
}

TEST_F(PlayEndToEnd, SameIdRefusedTwoIdsBothStartAndAFailureReleasesTheId) {
    home.env().set("TORVANE_STAND_IN_SECONDS", "3");
    fakes::StdioLauncher launcher(fakes::built_program("torvane-stdio"));
    sign_in(launcher);
    use_system_java(launcher);

    // A pack digest mismatch fails the play with the pack's text and releases the id.
    pack.set_fault("mods/mod-001.jar", fakes::PackMirror::Fault::WrongDigest);
    Json failed = launcher.call("play", play_args("vexo"), 300s);
    EXPECT_EQ(failed["error"], "hash invalide pour mods/mod-001.jar (fichier corrompu)") << dump_compact(failed);
    pack.set_fault("mods/mod-001.jar", fakes::PackMirror::Fault::None);

    // Two entries at once: both prepare (one after the other) and both start; a second play of
    // an entry already running is refused without disturbing it. Commands run side by side, so
    // either of the two plays of one entry may be the one that runs.
    launcher.send(Json{{"id", 510}, {"cmd", "play"}, {"args", play_args("vexo")}});
    launcher.send(Json{{"id", 511}, {"cmd", "play"}, {"args", play_args("mirel", "mirel.example", 25570)}});
    launcher.send(Json{{"id", 512}, {"cmd", "play"}, {"args", play_args("vexo")}});
    Json first = launcher.wait_for(answer_of(510), 300s);
    Json again_at_once = launcher.wait_for(answer_of(512), 300s);
    Json second = launcher.wait_for(answer_of(511), 300s);
    ASSERT_NE(first["ok"], again_at_once["ok"]) << dump_compact(first) << " " << dump_compact(again_at_once);
    EXPECT_EQ((first["ok"] == true ? again_at_once : first)["error"], "Ce serveur est déjà lancé.");
    ASSERT_EQ(second["ok"], true) << dump_compact(second);
    EXPECT_EQ(launcher.call("play", play_args("vexo"))["error"], "Ce serveur est déjà lancé.");
    launcher.wait_for(event_named("game-exited", "vexo"), 60s);
    launcher.wait_for(event_named("game-exited", "mirel"), 60s);

    // Once exited, the entry plays again.
    home.env().set("TORVANE_STAND_IN_SECONDS", "0");
    Json again = launcher.call("play", play_args("vexo"), 120s);
    EXPECT_EQ(again["ok"], true) << dump_compact(again);
}

// A game that ends with an error status, and one killed by a signal: game-exited says how.
TEST_F(PlayEndToEnd, TheEndOfTheGameTellsItsStatusOrSignal) {
    fakes::KillOnExit games;
    auto play_once = [&](const std::string& seconds, const std::string& exit_code, bool kill_it) {
        // The game inherits the launcher's environment: one launcher per way of ending.
        home.env().set("TORVANE_STAND_IN_SECONDS", seconds).set("TORVANE_STAND_IN_EXIT_CODE", exit_code);
        fakes::StdioLauncher launcher(fakes::built_program("torvane-stdio"));
        sign_in(launcher);
        use_system_java(launcher);
        Json answer = launcher.call("play", play_args("vexo"), 300s);
        EXPECT_EQ(answer["ok"], true) << dump_compact(answer);
        if (answer["ok"] != true) return std::string();
        const pid_t pid = answer["value"].get<pid_t>();
        games.add(pid);
        launcher.wait_for(event_named("game-started", "vexo"), 30s);
        if (kill_it) ::kill(pid, SIGKILL);
        return dump_compact(launcher.wait_for(event_named("game-exited", "vexo"), 60s)["payload"]);
    };
    EXPECT_EQ(play_once("0", "3", false), R"({"id":"vexo","code":3,"signal":null,"cause":null,"message":null,"action":null})");
    EXPECT_EQ(play_once("60", "", true), R"({"id":"vexo","code":null,"signal":9,"cause":null,"message":null,"action":null})");
}

// The sign-in's Minecraft token lasts seconds only (a launcher left open for a day): a play
// renews it first and hands the game the new one; when the renewal fails the play fails with
// its text and nothing starts.
TEST_F(PlayEndToEnd, AnExpiringTokenIsRenewedBeforeTheGameGetsIt) {
    ms.set_minecraft_token_lifetime(5);
    fakes::StdioLauncher launcher(fakes::built_program("torvane-stdio"));
    sign_in(launcher);
    use_system_java(launcher);
    const std::string signed_in_token = ms.minecraft_token();

    Json answer = launcher.call("play", play_args("vexo"), 300s);
    ASSERT_EQ(answer["ok"], true) << dump_compact(answer);
    launcher.wait_for(event_named("game-exited", "vexo"), 60s);
    auto args = fakes::read_command_line(game() / "launch-args.txt");
    auto has = [&](const std::string& a) { return std::find(args.begin(), args.end(), a) != args.end(); };
    EXPECT_NE(ms.minecraft_token(), signed_in_token);
    EXPECT_TRUE(has(ms.minecraft_token()));
    EXPECT_FALSE(has(signed_in_token));
    EXPECT_NE(fakes::read_text(home.data_root() / "auth.json").find(ms.last_refresh_token()), std::string::npos);

    ms.set_reply(fakes::MicrosoftServices::Route::Token,
                 fakes::MicrosoftServices::Reply{.status = 400, .body = R"({"error":"invalid_grant"})"});
    const size_t seen = launcher.lines().size();
    Json refused = launcher.call("play", play_args("vexo"), 120s);
    EXPECT_EQ(dump_compact(refused), R"({"id":)" + std::to_string(refused["id"].get<int>()) +
                                         R"(,"ok":false,"error":"refresh échoué"})");
    for (size_t i = seen; i < launcher.lines().size(); ++i) {
        EXPECT_FALSE(launcher.lines()[i].contains("event")) << dump_compact(launcher.lines()[i]);
    }
    EXPECT_EQ(launcher.call("game_state", Json{{"id", "vexo"}})["value"]["running"], false);
}

// Another launcher holds the data root: the play says it waits, once, before anything else of
// the installation, then goes on when the other lets go.
TEST_F(PlayEndToEnd, WaitingForAnotherLauncherIsAnnounced) {
    fakes::StdioLauncher launcher(fakes::built_program("torvane-stdio"));
    sign_in(launcher);
    use_system_java(launcher);
    fakes::DataRootLockHolder other(home.data_root());
    launcher.send(Json{{"id", 520}, {"cmd", "play"}, {"args", play_args("vexo")}});
    auto is_progress = [](const Json& l) { return l.contains("event") && l["event"] == "progress"; };
    Json first = launcher.wait_for(is_progress, 60s);
    EXPECT_EQ(dump_compact(first["payload"]),
              R"({"done":0,"label":"En attente d'une autre installation…","phase":"install","total":0})");
    other.release();
    Json answer = launcher.wait_for(answer_of(520), 300s);
    ASSERT_EQ(answer["ok"], true) << dump_compact(answer);
    size_t waits = 0;
    for (const Json& p : launcher.events("progress")) waits += p["label"] == "En attente d'une autre installation…";
    EXPECT_EQ(waits, 1u);
}

TEST_F(PlayEndToEnd, CatalogueWithoutGameServersLeavesTheServerListAlone) {
    server.serve("/mods/torvane-servers.json", R"({"servers":[{"id":"q","name":"Q","kind":"app"},{"id":"n","name":"NoAddress"}]})");
    fs::create_directories(game());
    fakes::write_text(game() / "servers.dat", "mine");
    fakes::StdioLauncher launcher(fakes::built_program("torvane-stdio"));
    sign_in(launcher);
    use_system_java(launcher);
    Json answer = launcher.call("play", play_args("n"), 300s);
    ASSERT_EQ(answer["ok"], true) << dump_compact(answer);
    EXPECT_EQ(fakes::read_text(game() / "servers.dat"), "mine");
}

}  // namespace
}  // namespace torvane
