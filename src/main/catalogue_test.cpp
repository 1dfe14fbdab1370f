#include "main/catalogue.h"

#include <gtest/gtest.h>

#include <future>

#include "fakes/fake_server.h"
#include "fakes/test_env.h"

namespace torvane {
namespace {

const char* SERVERS_PATH = "/mods/torvane-servers.json";

Endpoints endpoints_for(const fakes::FakeServer& server) {
    Endpoints e = Endpoints::defaults();
    e.content = server.url();
    return e;
}

TEST(FetchServers, FallsBackOnEveryFailure) {
    fakes::FakeServer server;
    auto client = *HttpClient::create();
    struct Case {
        const char* name;
        const char* body;  // nullptr: 404
    } cases[] = {
        {"404", nullptr},
        {"invalid json", "{"},
        {"empty array", R"({"servers":[]})"},
        {"no servers key", R"({"list":[]})"},
        {"null emoji", R"({"servers":[{"id":"a","name":"A","emoji":null}]})"},
        {"port 70000", R"({"servers":[{"id":"a","name":"A","port":70000}]})"},
        {"duplicate key", R"({"servers":[{"id":"a","id":"b","name":"A"}]})"},
        {"missing name", R"({"servers":[{"id":"a"}]})"},
    };
    for (const auto& c : cases) {
        if (c.body) {
            server.serve(SERVERS_PATH, c.body);
        } else {
            server.remove(SERVERS_PATH);
        }
        auto servers = fetch_servers(client, endpoints_for(server));
        ASSERT_EQ(servers.size(), 3u) << c.name;
        EXPECT_EQ(servers[0].id, "vexo") << c.name;
        EXPECT_EQ(servers[1].id, "mirel");
        EXPECT_EQ(servers[2].id, "quillo");
        EXPECT_EQ(servers[2].manifest, server.url() + "/mods/torvane-quillo.json");
    }
    Endpoints down = Endpoints::defaults();
    down.content = fakes::refused_url();
    EXPECT_EQ(fetch_servers(client, down).size(), 3u);
}

TEST(FetchServers, DefaultsAndExtraKeys) {
    fakes::FakeServer server;
    server.serve(SERVERS_PATH, R"({"servers":[{"id":"a","name":"A"},
        {"id":"b","name":"B","sub":"s","kind":"app","address":"h","port":0,"emoji":"x","manifest":"m","colour":"red"}],
        "other":1})");
    auto servers = fetch_servers(*HttpClient::create(), endpoints_for(server));
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(dump_compact(servers_to_json(servers)),
              R"([{"id":"a","name":"A","sub":"","kind":"minecraft","address":"","port":25565,"emoji":"","manifest":""},)"
              R"({"id":"b","name":"B","sub":"s","kind":"app","address":"h","port":0,"emoji":"x","manifest":"m"}])");
}

TEST(FetchServers, ConcurrentCallsEachFetch) {
    fakes::FakeServer server;
    server.serve(SERVERS_PATH, R"({"servers":[{"id":"a","name":"A"}]})");
    auto client = *HttpClient::create();
    auto e = endpoints_for(server);
    auto a = std::async(std::launch::async, [&] { return fetch_servers(client, e); });
    auto b = std::async(std::launch::async, [&] { return fetch_servers(client, e); });
    EXPECT_EQ(a.get().size(), 1u);
    EXPECT_EQ(b.get().size(), 1u);
    EXPECT_EQ(server.count(SERVERS_PATH), 2u);
}

}  // namespace
}  // namespace torvane
