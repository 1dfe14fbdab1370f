#include <gtest/gtest.h>

#include "fakes/child_process.h"
#include "fakes/fake_server.h"
#include "fakes/test_env.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

TEST(StdioLauncher, GetConfigOnAnEmptyHome) {
    fakes::IsolatedHome home;
    fakes::ChildProcess p({fakes::built_program("torvane-stdio")});
    p.write_line(R"({"id":1,"cmd":"get_config","args":{}})");
    p.close_input();
    EXPECT_EQ(p.read_all_stdout(10s), "{\"id\":1,\"ok\":true,\"value\":{\"ram_mb\":4096,\"java_path\":null,\"server\":\"vexo.torvane.net\"}}\n");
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

}  // namespace
}  // namespace torvane
