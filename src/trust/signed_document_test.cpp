/*
 * Exercises signed document checking end to end against a fake HTTP server, with freshly made keys
 * and a temporary data root. The fixture publishes a body with its signature, fetches it through
 * fetch_signed_json and reads the sequence record back as text, so tests can compare it before and
 * after a refusal. Separate tests call accept_sequence from many threads and parse_rfc3339
 * directly. State builds up within one test, since later fetches are judged against the sequences
 * recorded by earlier ones.
 */
#include "trust/signed_document.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/files.h"
#include "core/sha256.h"
#include "fakes/fake_server.h"
#include "fakes/signing.h"
#include "fakes/test_env.h"
#include "trust/document_sequences.h"

namespace torvane {
namespace {

// Member order matters: url is initialised from server.url(), so server has to be declared before
// it.
struct Signed : ::testing::Test {
    fakes::FakeServer server;
    fakes::TempDir root;
    fakes::SigningKey key, revoked, stranger;
    HttpClient client = *HttpClient::create();
    DocumentTrust trust;
    std::string url = server.url() + "/doc.json";

    Signed() {
        // Pins one valid key and one marked revoked. The key named stranger is left out on
        // purpose, so documents it signs are refused as coming from an unknown key.
        trust.keys = std::make_shared<const TrustedKeys>(
            *TrustedKeys::parse(key.pinned_line() + "\n" + revoked.pinned_line("revoked") + "\n", "test"));
        trust.root = root.path();
    }
    ExpectedDocument pack{"pack", "", "Manifeste du pack"};
    // `body` signed by `by` (spoiled as `fault` says), fetched and checked as `expected`.
    Result<Json> fetch(const std::string& body, const fakes::SigningKey& by,
                       fakes::SignatureFault fault = fakes::SignatureFault::None, std::optional<SignedBy>* out = nullptr,
                       const DocumentCheck& check = {}) {
        // Each call publishes at the same path and so the same address, which is what makes
        // successive fetches in a test compete for one sequence entry.
        fakes::serve_signed(server, "/doc.json", body, by, fault);
        return fetch_signed_json(client, trust, url, pack, check, out);
    }
    // Gives an empty string when the record cannot be read, which lets a test compare it even
    // before anything has been recorded.
    std::string record() const {
        auto text = read_file(document_sequences_path(root.path()));
        return text ? *text : "";
    }
};

TEST_F(Signed, AcceptsAndRecordsTheSequence) {
    std::optional<SignedBy> by;
    auto json = fetch(R"({"kind":"pack","sequence":3,"name":"p"})", key, fakes::SignatureFault::None, &by);
    ASSERT_TRUE(json) << json.error().chain();
    EXPECT_EQ((*json)["name"], "p");
    ASSERT_TRUE(by);
    EXPECT_EQ(by->key_id, key.key_id());
    EXPECT_EQ(by->sequence, 3u);
    // Searches the raw text, so it relies on the record being written without a space after the
    // colon.
    EXPECT_NE(record().find("\"sequence\":3"), std::string::npos) << record();
    // The same document again, and a later one with an expiry ahead.
    EXPECT_TRUE(fetch(R"({"kind":"pack","sequence":3,"name":"p"})", key));
    EXPECT_TRUE(fetch(R"({"kind":"pack","sequence":4,"expires":"2999-01-01T00:00:00Z"})", key));
    EXPECT_NE(record().find("\"sequence\":4"), std::string::npos) << record();
}

TEST_F(Signed, Refusals) {
    // A document at sequence 5 was verified before each case.
    const std::string seen = R"({"kind":"pack","sequence":5})";
    // Most bodies carry sequence 6, newer than the 5 already seen, so the sequence rule cannot be
    // what refuses them. Only the two cases about ordering use 4 and 5.
    struct Case {
        const char* what;
        std::string body;
        const fakes::SigningKey* by;
        fakes::SignatureFault fault;
        std::string reason;  // the refusal's text after "Manifeste du pack refusé : "
    } cases[] = {
        {"missing signature", R"({"kind":"pack","sequence":6})", &key, fakes::SignatureFault::Missing,
         "signature absente (" + url + ".minisig : HTTP 404)"},
        {"malformed signature", R"({"kind":"pack","sequence":6})", &key, fakes::SignatureFault::Malformed, "signature malformée"},
        {"signature of other bytes", R"({"kind":"pack","sequence":6})", &key, fakes::SignatureFault::OtherBytes,
         "signature invalide (clé " + key.key_id() + ")"},
        {"unknown key", R"({"kind":"pack","sequence":6})", &stranger, fakes::SignatureFault::None,
         "signé par une clé inconnue (" + stranger.key_id() + ")"},
        {"revoked key", R"({"kind":"pack","sequence":6})", &revoked, fakes::SignatureFault::None,
         "signé par une clé révoquée (" + revoked.key_id() + ")"},
        {"no sequence", R"({"kind":"pack","name":"p"})", &key, fakes::SignatureFault::None,
         "numéro de séquence absent ou invalide (clé " + key.key_id() + ")"},
        {"negative sequence", R"({"kind":"pack","sequence":-6})", &key, fakes::SignatureFault::None,
         "numéro de séquence absent ou invalide (clé " + key.key_id() + ")"},
        {"older sequence", R"({"kind":"pack","sequence":4})", &key, fakes::SignatureFault::None,
         "séquence 4 plus ancienne que la séquence 5 déjà vérifiée (retour en arrière refusé) (clé " + key.key_id() + ")"},
        {"same sequence, other bytes", R"({"kind":"pack","sequence":5,"name":"x"})", &key, fakes::SignatureFault::None,
         "séquence 5 déjà vérifiée avec un autre contenu (clé " + key.key_id() + ")"},
        {"expired", R"({"kind":"pack","sequence":6,"expires":"2020-01-01T00:00:00Z"})", &key, fakes::SignatureFault::None,
         "expiré depuis le 2020-01-01T00:00:00Z (clé " + key.key_id() + ", séquence 6)"},
        {"unreadable expiry", R"({"kind":"pack","sequence":6,"expires":"tomorrow"})", &key, fakes::SignatureFault::None,
         "date d'expiration illisible (clé " + key.key_id() + ")"},
        // Genuine documents of another kind, served at this address.
        {"no kind", R"({"sequence":6})", &key, fakes::SignatureFault::None,
         "document sans type « kind » (attendu : « pack ») (clé " + key.key_id() + ")"},
        {"another kind", R"({"kind":"catalogue","sequence":6,"servers":[]})", &key, fakes::SignatureFault::None,
         "document de type « catalogue » au lieu de « pack » (clé " + key.key_id() + ")"},
        // Decoded by the caller's check before anything is recorded.
        {"refused by the decoder", R"({"kind":"pack","sequence":6,"mods":7})", &key, fakes::SignatureFault::None,
         "mods: not an array"},
    };
    // Its message already carries the refusal prefix and a closing parenthesis, because
    // verify_document returns a check's error unchanged and the loop below tests both ends of
    // every message.
    const DocumentCheck decoder = [](const Json& json) -> Result<void> {
        if (json.contains("mods") && !json["mods"].is_array()) return Error("Manifeste du pack refusé : mods: not an array (doc)");
        return ok();
    };
    // Fetching the sequence 5 document again at the start of each round is a check in itself: had
    // a refused case recorded its 6, this fetch would fail as older. The record is also compared
    // byte for byte, and the closing fetch at 6 shows that number is still free.
    for (const auto& c : cases) {
        ASSERT_TRUE(fetch(seen, key)) << c.what;
        const std::string before = record();
        auto r = fetch(c.body, *c.by, c.fault, nullptr, decoder);
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(r.error().message.starts_with("Manifeste du pack refusé : " + c.reason)) << c.what << ": " << r.error().message;
        EXPECT_TRUE(r.error().message.ends_with(")")) << c.what << ": " << r.error().message;
        EXPECT_EQ(record(), before) << c.what;
    }
    // After all those, the next genuine document is taken.
    EXPECT_TRUE(fetch(R"({"kind":"pack","sequence":6})", key));
}

// An app manifest names its app: another app's (genuine, signed, later) is refused at this address
// and records nothing; the sequences of one address are kept apart by kind and app.
TEST_F(Signed, AppManifestsNameTheirAppAndEachKindHasItsOwnSequence) {
    const ExpectedDocument other{"app", "other", "Manifeste d'application"};
    // Published by hand because the fixture's fetch expects a pack.
    fakes::serve_signed(server, "/doc.json", R"({"kind":"app","id":"other","sequence":2})", key);
    ASSERT_TRUE(fetch_signed_json(client, trust, url, other));
    const std::string before = record();
    // Sequence 9 is well above the recorded 2, so only the id can cause the refusal, and a wrongly
    // accepted manifest would show up as a changed record.
    for (const auto& [body, reason] : std::vector<std::pair<std::string, std::string>>{
             {R"({"kind":"app","id":"quillo","sequence":9})", "manifeste de l'application « quillo » au lieu de « other »"},
             {R"({"kind":"app","sequence":9})", "manifeste d'application sans « id » (attendu : « other »)"}}) {
        fakes::serve_signed(server, "/doc.json", body, key);
        auto r = fetch_signed_json(client, trust, url, other);
        ASSERT_FALSE(r) << body;
        EXPECT_TRUE(r.error().message.starts_with("Manifeste d'application refusé : " + reason)) << r.error().message;
        EXPECT_EQ(record(), before) << body;
    }
    // A pack at sequence 1 at the same address is judged against the packs seen there alone.
    EXPECT_TRUE(fetch(R"({"kind":"pack","sequence":1})", key));
    auto json = parse_json(record());
    ASSERT_TRUE(json) << record();
    // Both entries share one address and differ in kind and app id. With a single entry per
    // address, the pack at 1 would have been refused after the app at 2.
    EXPECT_EQ((*json)[sequence_record_key("app", "other", url)]["sequence"], 2) << record();
    EXPECT_EQ((*json)[sequence_record_key("pack", "", url)]["sequence"], 1) << record();
}

// A record written by an earlier version (keyed by the address alone) still loads and is kept; a
// record that is not JSON is renamed aside, said in the log, and a new one started.
TEST_F(Signed, OlderAndUnreadableRecords) {
    // The old entry holds 50, yet a pack at sequence 3 is accepted: lookups use the key built from
    // kind, app id and address, so the bare address entry is carried along without being compared.
    fakes::write_text(document_sequences_path(root.path()), "{\"" + url + "\":{\"sequence\":50,\"sha256\":\"00\"}}");
    ASSERT_TRUE(fetch(R"({"kind":"pack","sequence":3})", key));
    auto json = parse_json(record());
    ASSERT_TRUE(json) << record();
    EXPECT_EQ((*json)[url]["sequence"], 50);
    EXPECT_EQ((*json)[sequence_record_key("pack", "", url)]["sequence"], 3);

    fakes::TempDir logs;
    HttpClient::Options options;
    // verify_document takes its log from the client's options, so seeing the message needs a
    // second client. The log has its own directory, apart from the data root that is scanned
    // below.
    options.log = Log::open(logs.path());
    HttpClient logged = *HttpClient::create(options);
    fakes::write_text(document_sequences_path(root.path()), "{\"truncated");
    fakes::serve_signed(server, "/doc.json", R"({"kind":"pack","sequence":4})", key);
    ASSERT_TRUE(fetch_signed_json(logged, trust, url, pack));
    std::vector<std::string> aside;
    // The name is matched by prefix because the rest of it varies. Exactly one such file must
    // exist, and it must still hold the broken text, so nothing is lost by starting over.
    for (const auto& e : fs::directory_iterator(root.path())) {
        if (e.path().filename().string().starts_with("signed_documents.unreadable-")) aside.push_back(e.path().string());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(fakes::read_text(aside[0]), "{\"truncated");
    EXPECT_NE(fakes::read_text(logs / "launcher.log").find("historique des séquences illisible, mis de côté sous " + aside[0]),
              std::string::npos);
    EXPECT_EQ((*parse_json(record()))[sequence_record_key("pack", "", url)]["sequence"], 4);
}

// The default key set is empty, which turns enforcement off. The body has neither kind nor
// sequence and is still accepted, with no signature requested and nothing recorded.
TEST_F(Signed, UnsignedBuildRequestsNoSignature) {
    trust.keys = std::make_shared<const TrustedKeys>();
    server.serve("/doc.json", R"({"name":"p"})");
    // Starts out filled so that the check below proves it was reset, not merely left untouched.
    std::optional<SignedBy> by = SignedBy{};
    auto json = fetch_signed_json(client, trust, url, pack, {}, &by);
    ASSERT_TRUE(json) << json.error().chain();
    EXPECT_FALSE(by);
    EXPECT_EQ(server.count("/doc.json.minisig"), 0u);
    EXPECT_EQ(record(), "");
}

// A key set that failed to load must not pass for one that trusts no key, or documents would be
// accepted unsigned. This set has an error and no keys, so the test also depends on empty()
// returning false in that state.
TEST_F(Signed, UnreadableKeysFileRefusesEverything) {
    auto keys = std::make_shared<TrustedKeys>();
    keys->set_error(Error("clés de confiance illisibles (TORVANE_TRUSTED_KEYS)"));
    trust.keys = keys;
    auto r = fetch(R"({"kind":"pack","sequence":1})", key);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Manifeste du pack refusé : clés de confiance illisibles")) << r.error().message;
}

// Many tasks recording sequences of many documents at once lose none of them.
TEST(DocumentSequences, ConcurrentRecordsKeepEveryEntry) {
    // Eight threads record ten addresses each, all different, so 80 entries must remain. If two
    // threads read the record, each added an entry and wrote it back without coordination, one
    // entry would vanish and the count would fall short.
    fakes::TempDir root;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop changes it while earlier threads
        // run; root is captured by reference and outlives them thanks to the joins below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const std::string url = "https://x/" + std::to_string(t) + "/" + std::to_string(i);
                EXPECT_TRUE(accept_sequence(root.path(), sequence_record_key("pack", "", url), 7, sha256_hex(url)));
            }
        });
    }
    for (auto& th : threads) th.join();
    auto json = parse_json(*read_file(document_sequences_path(root.path())));
    ASSERT_TRUE(json);
    EXPECT_EQ(json->size(), 80u);
    // Looks for temporary files that the concurrent writes might have left in the data root.
    EXPECT_FALSE(fakes::has_temp_files(root.path()));
}

// The last three valid inputs name the same instant: 13:30 at +01:30 and 10:00 at -02:00 are both
// 12:00 UTC. They also cover a dropped fraction and a lowercase t.
TEST(Rfc3339, Parses) {
    EXPECT_EQ(*parse_rfc3339("1970-01-01T00:00:00Z"), 0);
    EXPECT_EQ(*parse_rfc3339("2027-01-31T12:00:00Z"), 1801396800);
    EXPECT_EQ(*parse_rfc3339("2027-01-31T13:30:00.250+01:30"), 1801396800);
    EXPECT_EQ(*parse_rfc3339("2027-01-31t10:00:00-02:00"), 1801396800);
    // Between them these lack the time or the zone, use month 13 or day 32, add a trailing space,
    // shorten the offset hour to one digit, or put no digit after the decimal point.
    for (const char* bad : {"", "2027-01-31", "2027-01-31T12:00:00", "2027-13-01T00:00:00Z", "2027-01-32T00:00:00Z",
                            "2027-01-31T12:00:00Z ", "2027-01-31T12:00:00+1:00", "2027-01-31T12:00:00.Z"}) {
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
    }
}

}  // namespace
}  // namespace torvane
