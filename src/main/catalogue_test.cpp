/*
 * Tests fetch_servers against a local fake server, from the published JSON to the list returned.
 * The first three tests use a build without trusted keys, where an unsigned document is taken as
 * it comes; the last pins a key and keeps a temporary data root. Three entries beginning with
 * "vexo" are how the tests recognise the built-in catalogue, so a change to fallback_servers must
 * be followed here.
 */
#include "main/catalogue.h"

#include <gtest/gtest.h>

#include <future>

#include "fakes/fake_server.h"
#include "fakes/signing.h"
#include "fakes/test_env.h"

namespace torvane {
namespace {

const char* SERVERS_PATH = "/mods/torvane-servers.json";

// Only the content address is replaced, so the catalogue request reaches the fake server and the
// built-in Quillo entry gets a manifest URL there too.
Endpoints endpoints_for(const fakes::FakeServer& server) {
    Endpoints e = Endpoints::defaults();
    e.content = server.url();
    return e;
}

// A build that trusts no key (as these tests' build does without TORVANE_TRUSTED_KEYS).
DocumentTrust unsigned_build() { return DocumentTrust{.keys = std::make_shared<const TrustedKeys>()}; }

// fetch_servers has no error result, so a failure shows only as the three built-in entries. The
// rows fail at different steps: the 404 before there is anything to decode, port 70000 because it
// exceeds the 65535 of a uint16_t, and the empty array after a successful decode, since an empty
// list is replaced too.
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
        auto servers = fetch_servers(client, endpoints_for(server), unsigned_build());
        ASSERT_EQ(servers.size(), 3u) << c.name;
        EXPECT_EQ(servers[0].id, "vexo") << c.name;
        EXPECT_EQ(servers[1].id, "mirel");
        EXPECT_EQ(servers[2].id, "quillo");
        EXPECT_EQ(servers[2].manifest, server.url() + "/mods/torvane-quillo.json");
    }
    Endpoints down = Endpoints::defaults();
    down.content = fakes::refused_url();
    EXPECT_EQ(fetch_servers(client, down, unsigned_build()).size(), 3u);
}

// An entry with only id and name gets the other six defaults, while a port given as 0 stays 0 and
// does not become 25565. Unknown keys are ignored, "colour" in an entry as well as "other" beside
// the list, and the compact dump pins the key order of to_json.
TEST(FetchServers, DefaultsAndExtraKeys) {
    fakes::FakeServer server;
    server.serve(SERVERS_PATH, R"({"servers":[{"id":"a","name":"A"},
        {"id":"b","name":"B","sub":"s","kind":"app","address":"h","port":0,"emoji":"x","manifest":"m","colour":"red"}],
        "other":1})");
    auto servers = fetch_servers(*HttpClient::create(), endpoints_for(server), unsigned_build());
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(dump_compact(servers_to_json(servers)),
              R"([{"id":"a","name":"A","sub":"","kind":"minecraft","address":"","port":25565,"emoji":"","manifest":""},)"
              R"({"id":"b","name":"B","sub":"s","kind":"app","address":"h","port":0,"emoji":"x","manifest":"m"}])");
}

// Two threads share one client; the count of 2 shows that neither call reuses the other's answer.
TEST(FetchServers, ConcurrentCallsEachFetch) {
    fakes::FakeServer server;
    server.serve(SERVERS_PATH, R"({"servers":[{"id":"a","name":"A"}]})");
    auto client = *HttpClient::create();
    auto e = endpoints_for(server);
    auto a = std::async(std::launch::async, [&] { return fetch_servers(client, e, unsigned_build()); });
    auto b = std::async(std::launch::async, [&] { return fetch_servers(client, e, unsigned_build()); });
    EXPECT_EQ(a.get().size(), 1u);
    EXPECT_EQ(b.get().size(), 1u);
    EXPECT_EQ(server.count(SERVERS_PATH), 2u);
}

// A build that trusts keys takes the published catalogue only when it is verified; any refusal
// gives the built-in list (never an error), and the support log says why.
TEST(FetchServers, SignedCatalogueOrTheBuiltInList) {
    fakes::FakeServer server;
    fakes::TempDir root;
    fakes::SigningKey key, stranger;
    fakes::TempDir logs;
    HttpClient::Options options;
    options.log = Log::open(logs.path());
    auto client = *HttpClient::create(options);
    DocumentTrust trust{.keys = std::make_shared<const TrustedKeys>(*TrustedKeys::parse(key.pinned_line() + "\n", "t")),
                        .root = root.path()};
    const std::string published = R"({"kind":"catalogue","sequence":2,"servers":[{"id":"a","name":"A"}]})";

    fakes::serve_signed(server, SERVERS_PATH, published, key);
    std::optional<Error> unverified;
    // This accepted fetch records sequence 2 under root, and the rows below depend on it: without
    // it the sequence 1 document would have nothing to be older than.
    auto servers = fetch_servers(client, endpoints_for(server), trust, &unverified);
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].id, "a");
    EXPECT_FALSE(unverified);

    using SF = fakes::SignatureFault;
    struct Case {
        const char* what;
        std::string body;
        const fakes::SigningKey* by;
        SF fault;
        // Text expected right after the refusal's prefix in the log. Empty skips that check, as in
        // the last row, whose signature holds but whose document does not decode.
        std::string logged;
    } cases[] = {
        {"missing signature", published, &key, SF::Missing, "signature absente"},
        {"bad signature", published, &key, SF::OtherBytes, "signature invalide"},
        {"unknown key", published, &stranger, SF::None, "signé par une clé inconnue (" + stranger.key_id() + ")"},
        {"older sequence", R"({"kind":"catalogue","sequence":1,"servers":[{"id":"old","name":"Old"}]})", &key, SF::None,
         "séquence 1 plus ancienne que la séquence 2"},
        {"a pack manifest", R"({"kind":"pack","sequence":9,"mods":[]})", &key, SF::None,
         "document de type « pack » au lieu de « catalogue »"},
        {"no servers", R"({"kind":"catalogue","sequence":9})", &key, SF::None, ""},
    };
    for (const auto& c : cases) {
        fakes::serve_signed(server, SERVERS_PATH, c.body, *c.by, c.fault);
        auto list = fetch_servers(client, endpoints_for(server), trust, &unverified);
        ASSERT_EQ(list.size(), 3u) << c.what;
        EXPECT_EQ(list[0].id, "vexo") << c.what;
        ASSERT_TRUE(unverified) << c.what;
        const std::string log = fakes::read_text(logs / "launcher.log");
        if (!c.logged.empty()) {
            // The log still holds the lines of earlier rows and the whole file is searched, so the
            // rows need distinct texts.
            EXPECT_NE(log.find("catalogue: built-in list used: Catalogue des serveurs refusé : " + c.logged), std::string::npos)
                << c.what << "\n" << log;
        }
    }
    // Nothing was recorded for any of them: the published catalogue at sequence 2 is taken again.
    fakes::serve_signed(server, SERVERS_PATH, published, key);
    // An equal sequence is accepted, 2 after 2. Had a refused document recorded its 9, this fetch
    // would give the three built-in entries.
    EXPECT_EQ(fetch_servers(client, endpoints_for(server), trust, &unverified).size(), 1u);
    EXPECT_FALSE(unverified);
    // Not fetched at all is not "not verified".
    server.remove(SERVERS_PATH);
    // The 404 ends the fetch before a document has arrived, so unverified stays empty.
    EXPECT_EQ(fetch_servers(client, endpoints_for(server), trust, &unverified).size(), 3u);
    EXPECT_FALSE(unverified);
}

}  // namespace
}  // namespace torvane
