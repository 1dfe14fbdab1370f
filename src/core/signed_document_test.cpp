#include "core/signed_document.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/document_sequences.h"
#include "core/files.h"
#include "core/sha256.h"
#include "fakes/fake_server.h"
#include "fakes/signing.h"
#include "fakes/test_env.h"

namespace torvane {
namespace {

struct Signed : ::testing::Test {
    fakes::FakeServer server;
    fakes::TempDir root;
    fakes::SigningKey key, revoked, stranger;
    HttpClient client = *HttpClient::create();
    DocumentTrust trust;
    std::string url = server.url() + "/doc.json";

    Signed() {
        trust.keys = std::make_shared<const TrustedKeys>(
            *TrustedKeys::parse(key.pinned_line() + "\n" + revoked.pinned_line("revoked") + "\n", "test"));
        trust.root = root.path();
    }
    // `body` signed by `by` (spoiled as `fault` says), fetched and checked.
    Result<Json> fetch(const std::string& body, const fakes::SigningKey& by,
                       fakes::SignatureFault fault = fakes::SignatureFault::None, std::optional<SignedBy>* out = nullptr) {
        fakes::serve_signed(server, "/doc.json", body, by, fault);
        return fetch_signed_json(client, trust, url, "Manifeste du pack", out);
    }
    std::string record() const {
        auto text = read_file(document_sequences_path(root.path()));
        return text ? *text : "";
    }
};

TEST_F(Signed, AcceptsAndRecordsTheSequence) {
    std::optional<SignedBy> by;
    auto json = fetch(R"({"sequence":3,"name":"p"})", key, fakes::SignatureFault::None, &by);
    ASSERT_TRUE(json) << json.error().chain();
    EXPECT_EQ((*json)["name"], "p");
    ASSERT_TRUE(by);
    EXPECT_EQ(by->key_id, key.key_id());
    EXPECT_EQ(by->sequence, 3u);
    EXPECT_NE(record().find("\"sequence\":3"), std::string::npos) << record();
    // The same document again, and a later one with an expiry ahead.
    EXPECT_TRUE(fetch(R"({"sequence":3,"name":"p"})", key));
    EXPECT_TRUE(fetch(R"({"sequence":4,"expires":"2999-01-01T00:00:00Z"})", key));
    EXPECT_NE(record().find("\"sequence\":4"), std::string::npos) << record();
}

TEST_F(Signed, Refusals) {
    // A document at sequence 5 was verified before each case.
    const std::string seen = R"({"sequence":5})";
    struct Case {
        const char* what;
        std::string body;
        const fakes::SigningKey* by;
        fakes::SignatureFault fault;
        std::string reason;  // the refusal's text after "Manifeste du pack refusé : "
    } cases[] = {
        {"missing signature", R"({"sequence":6})", &key, fakes::SignatureFault::Missing,
         "signature absente (" + url + ".minisig : HTTP 404)"},
        {"malformed signature", R"({"sequence":6})", &key, fakes::SignatureFault::Malformed, "signature malformée"},
        {"signature of other bytes", R"({"sequence":6})", &key, fakes::SignatureFault::OtherBytes,
         "signature invalide (clé " + key.key_id() + ")"},
        {"unknown key", R"({"sequence":6})", &stranger, fakes::SignatureFault::None,
         "signé par une clé inconnue (" + stranger.key_id() + ")"},
        {"revoked key", R"({"sequence":6})", &revoked, fakes::SignatureFault::None,
         "signé par une clé révoquée (" + revoked.key_id() + ")"},
        {"no sequence", R"({"name":"p"})", &key, fakes::SignatureFault::None,
         "numéro de séquence absent ou invalide (clé " + key.key_id() + ")"},
        {"negative sequence", R"({"sequence":-6})", &key, fakes::SignatureFault::None,
         "numéro de séquence absent ou invalide (clé " + key.key_id() + ")"},
        {"older sequence", R"({"sequence":4})", &key, fakes::SignatureFault::None,
         "séquence 4 plus ancienne que la séquence 5 déjà vérifiée (retour en arrière refusé) (clé " + key.key_id() + ")"},
        {"same sequence, other bytes", R"({"sequence":5,"name":"x"})", &key, fakes::SignatureFault::None,
         "séquence 5 déjà vérifiée avec un autre contenu (clé " + key.key_id() + ")"},
        {"expired", R"({"sequence":6,"expires":"2020-01-01T00:00:00Z"})", &key, fakes::SignatureFault::None,
         "expiré depuis le 2020-01-01T00:00:00Z (clé " + key.key_id() + ", séquence 6)"},
        {"unreadable expiry", R"({"sequence":6,"expires":"tomorrow"})", &key, fakes::SignatureFault::None,
         "date d'expiration illisible (clé " + key.key_id() + ")"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(fetch(seen, key)) << c.what;
        const std::string before = record();
        auto r = fetch(c.body, *c.by, c.fault);
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(r.error().message.starts_with("Manifeste du pack refusé : " + c.reason)) << c.what << ": " << r.error().message;
        EXPECT_TRUE(r.error().message.ends_with(" (" + url + ")")) << c.what << ": " << r.error().message;
        EXPECT_EQ(record(), before) << c.what;
    }
}

TEST_F(Signed, UnsignedBuildRequestsNoSignature) {
    trust.keys = std::make_shared<const TrustedKeys>();
    server.serve("/doc.json", R"({"name":"p"})");
    std::optional<SignedBy> by = SignedBy{};
    auto json = fetch_signed_json(client, trust, url, "Manifeste du pack", &by);
    ASSERT_TRUE(json) << json.error().chain();
    EXPECT_FALSE(by);
    EXPECT_EQ(server.count("/doc.json.minisig"), 0u);
    EXPECT_EQ(record(), "");
}

TEST_F(Signed, UnreadableKeysFileRefusesEverything) {
    auto keys = std::make_shared<TrustedKeys>();
    keys->set_error(Error("clés de confiance illisibles (TORVANE_TRUSTED_KEYS)"));
    trust.keys = keys;
    auto r = fetch(R"({"sequence":1})", key);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Manifeste du pack refusé : clés de confiance illisibles")) << r.error().message;
}

// Many tasks recording sequences of many documents at once lose none of them.
TEST(DocumentSequences, ConcurrentRecordsKeepEveryEntry) {
    fakes::TempDir root;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const std::string url = "https://x/" + std::to_string(t) + "/" + std::to_string(i);
                EXPECT_TRUE(accept_sequence(root.path(), url, 7, sha256_hex(url)));
            }
        });
    }
    for (auto& th : threads) th.join();
    auto json = parse_json(*read_file(document_sequences_path(root.path())));
    ASSERT_TRUE(json);
    EXPECT_EQ(json->size(), 80u);
    EXPECT_FALSE(fakes::has_temp_files(root.path()));
}

TEST(Rfc3339, Parses) {
    EXPECT_EQ(*parse_rfc3339("1970-01-01T00:00:00Z"), 0);
    EXPECT_EQ(*parse_rfc3339("2027-01-31T12:00:00Z"), 1801396800);
    EXPECT_EQ(*parse_rfc3339("2027-01-31T13:30:00.250+01:30"), 1801396800);
    EXPECT_EQ(*parse_rfc3339("2027-01-31t10:00:00-02:00"), 1801396800);
    for (const char* bad : {"", "2027-01-31", "2027-01-31T12:00:00", "2027-13-01T00:00:00Z", "2027-01-32T00:00:00Z",
                            "2027-01-31T12:00:00Z ", "2027-01-31T12:00:00+1:00", "2027-01-31T12:00:00.Z"}) {
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
    }
}

}  // namespace
}  // namespace torvane
