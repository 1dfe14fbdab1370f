#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <thread>
#include <vector>

#include "fakes/app_mirror.h"
#include "fakes/child_process.h"
#include "fakes/fake_server.h"
#include "fakes/test_env.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

TEST(StdioLauncher, GetConfigOnAnEmptyHome) {
    fakes::IsolatedHome home;
    home.env().set("TORVANE_MACHINE_MB", "12288");  // a 12 GB machine: a default heap of 4096 MB
    fakes::ChildProcess p({fakes::built_program("torvane-stdio")});
    p.write_line(R"({"id":1,"cmd":"get_config","args":{}})");
    p.close_input();
    EXPECT_EQ(p.read_all_stdout(10s), "{\"id\":1,\"ok\":true,\"value\":{\"ram_mb\":4096,\"java_path\":null,\"server\":\"vexo.torvane.net\","
                                      "\"ram_max_mb\":9216,\"machine_mb\":12288,\"ram_saved_mb\":null}}\n");
    EXPECT_EQ(p.wait(10s), 0);
}

TEST(StdioLauncher, GetServersFromTheContentServerOrBuiltIn) {
    fakes::FakeServer server;
    server.serve("/mods/torvane-servers.json", R"({"servers":[{"id":"a","name":"A","port":25566}]})");
    {
        fakes::IsolatedHome home(server.url());
        fakes::StdioLauncher launcher(fakes::built_program("torvane-stdio"));
        Json answer = launcher.call("get_servers");
        EXPECT_EQ(dump_compact(answer["value"]),
                  R"([{"id":"a","name":"A","sub":"","kind":"minecraft","address":"","port":25566,"emoji":"","manifest":""}])");
    }
    {
        fakes::IsolatedHome home;  // every service unreachable
        fakes::StdioLauncher launcher(fakes::built_program("torvane-stdio"));
        Json answer = launcher.call("get_servers");
        ASSERT_EQ(answer["value"].size(), 3u);
        EXPECT_EQ(answer["value"][0]["id"], "vexo");
    }
}

TEST(StdioLauncher, BadLinesAndUnknownCommandsAreAnswered) {
    fakes::IsolatedHome home;
    fakes::ChildProcess p({fakes::built_program("torvane-stdio")});
    p.write_line("not json");
    p.write_line(R"({"id":2,"cmd":"nope","args":{}})");
    p.write_line(R"({"id":3,"cmd":"game_state","args":{}})");
    p.close_input();
    std::string out = p.read_all_stdout(10s);
    EXPECT_NE(out.find(R"({"id":null,"ok":false,"error":"ligne illisible)"), std::string::npos) << out;
    EXPECT_NE(out.find(R"({"id":2,"ok":false,"error":"commande inconnue : nope"})"), std::string::npos) << out;
    EXPECT_NE(out.find(R"({"id":3,"ok":false,"error":"argument \"id\" manquant pour la commande game_state"})"),
              std::string::npos)
        << out;
    EXPECT_EQ(p.wait(10s), 0);
}

// Under load: an app download emits progress events from the network thread while command lines
// keep arriving on the input. Every output line is one whole JSON object and every call is
// answered exactly once (reading the input must never flush the output behind the writers' back).
TEST(StdioLauncher, EveryLineIsOneWholeObjectUnderLoad) {
    fakes::FakeServer server;
    std::string app = fakes::sleeping_app_script(0);
    app += "# " + std::string(32 << 20, 'x') + "\n";
    server.serve("/dl/quillo", app, "application/octet-stream");
    server.serve("/apps/quillo.json",
                 dump_compact(fakes::app_manifest("Quillo", "2.1", "linux", server.url() + "/dl/quillo", std::nullopt, "quillo")));
    fakes::IsolatedHome home(server.url());
    fakes::KillOnExit apps;
    fakes::ChildProcess p({fakes::built_program("torvane-stdio")});

    constexpr int CALLS = 3000;
    std::thread writer([&] {
        p.write_line(R"({"id":0,"cmd":"app_play","args":{"id":"quillo","manifest":")" + server.url() +
                     R"(/apps/quillo.json"}})");
        for (int i = 1; i <= CALLS; ++i) {
            // Answered on the input thread, and by a task of its own.
            const char* call = i % 2 ? R"(,"cmd":"get_config","args":{}})"
                                     : R"(,"cmd":"app_state","args":{"id":"quillo","manifest":""}})";
            p.write_line(R"({"id":)" + std::to_string(i) + call);
            if (i % 20 == 0) std::this_thread::sleep_for(1ms);
        }
        p.close_input();
    });
    // A reader slower than the launcher keeps the output pipe full, so writes block for a while.
    std::vector<std::string> lines;
    while (auto line = p.read_line(60s)) {
        lines.push_back(std::move(*line));
        if (lines.size() % 2 == 0) std::this_thread::sleep_for(1ms);
    }
    const auto status = p.wait(10s);
    if (!status) ::kill(p.pid(), SIGKILL);  // a hung launcher must not leave the writer blocked
    writer.join();
    EXPECT_EQ(status, 0);

    std::map<int, int> answers;
    int progress = 0, started = 0;
    for (const std::string& line : lines) {
        auto parsed = parse_json(line);
        ASSERT_TRUE(parsed && parsed->is_object()) << "not one JSON object: " << line;
        if (parsed->contains("id")) {
            ++answers[(*parsed)["id"].get<int>()];
        } else if ((*parsed)["event"] == "progress") {
            ++progress;
        } else if ((*parsed)["event"] == "app-started") {
            ++started;
            apps.add((*parsed)["payload"]["pid"].get<pid_t>());
        }
    }
    EXPECT_EQ(answers.size(), size_t{CALLS + 1});
    for (const auto& [id, count] : answers) EXPECT_EQ(count, 1) << "answers for id " << id;
    EXPECT_GT(progress, 100);
    EXPECT_EQ(started, 1);
}

}  // namespace
}  // namespace torvane
