// The installation steps one by one: rules, Maven paths, the library, asset and Fabric steps and
// the version lookup, on real published documents where they show more than made-up ones.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <optional>

#include "core/sha1.h"
#include "fakes/fake_server.h"
#include "fakes/test_env.h"
#include "install/assets.h"
#include "install/fabric_profile.h"
#include "install/libraries.h"
#include "install/library_rules.h"
#include "install/test_support.h"
#include "install/version_document.h"

namespace torvane {
namespace {

using testing::RecordingEvents;
using testing::Report;

// Root of the stored documents; the build supplies the fixtures directory as a macro.
const fs::path REAL = fs::path(TORVANE_FIXTURES_DIR) / "real";

Json load(const fs::path& path) { return *parse_json(fakes::read_text(path)); }

// The default content matches no digest used here, so a file made this way is accepted for being
// present and not for what it holds.
void touch(const fs::path& path, const std::string& content = "present") {
    fs::create_directories(path.parent_path());
    fakes::write_text(path, content);
}

// A context whose endpoints all lead to `base` (a port that refuses connections unless a server is
// given).
struct Harness {
    // With the default address every request fails, so a test that succeeds has shown that it
    // needed none.
    explicit Harness(Platform p = Platform::macos(), std::string base = fakes::refused_url())
        : client(*HttpClient::create()), platform(std::move(p)) {
        endpoints = Endpoints::defaults();
        for (std::string* e : {&endpoints.mojang_meta, &endpoints.assets, &endpoints.fabric_meta, &endpoints.fabric_maven})
            *e = base;
    }
    // The context borrows the harness's client, endpoints, platform and events, so the harness
    // must outlive it; each call gives a fresh context on the same directory.
    InstallContext ctx() { return InstallContext{client, endpoints, platform, dir.path() / "game", events}; }
    fs::path game() const { return dir.path() / "game"; }

    fakes::TempDir dir;
    HttpClient client;
    Endpoints endpoints;
    Platform platform;
    RecordingEvents events;
};

// An array of rules starts from refusal and each applying rule overwrites the verdict, while a
// missing or non-array "rules" admits. Allow for all, then disallow for "osx": on "osx" both apply
// and the entry is refused; on "linux" the second is passed over and it stays allowed.
TEST(LibraryAllowed, LastApplyingRuleWins) {
    struct Case {
        const char* rules;  // JSON of the "rules" member, or nullptr for none
        const char* os;
        bool allowed;
    } cases[] = {
        {nullptr, "osx", true},
        {"[]", "osx", false},
        {"{}", "osx", true},  // not an array: as if absent
        {R"([{"action":"allow"},{"action":"disallow","os":{"name":"osx"}}])", "osx", false},
        {R"([{"action":"allow"},{"action":"disallow","os":{"name":"osx"}}])", "linux", true},
        {R"([{"action":"disallow"},{"action":"allow","os":{"name":"osx"}}])", "osx", true},
        {R"([{"action":"allow","os":{"name":"linux"}}])", "osx", false},
        {R"([{"action":"allow","os":{"name":"windows"}}])", "osx", false},
        {R"([{"action":"allow","os":{"name":"linux"}}])", "linux", true},
        {R"([{"action":"allow","os":{}}])", "osx", true},                   // os without name applies
        {R"([{"action":"allow","os":{"arch":"x86"}}])", "osx", true},       // arch is not read
        {R"([{"action":"allow","os":{"name":5}}])", "osx", true},           // non-string name: applies
        {R"([{"os":{"name":"osx"}}])", "osx", true},                        // no action: allow
        {R"([{"action":7}])", "osx", true},                                 // non-string action: allow
        {R"([{"action":"Allow"}])", "osx", false},                          // case matters
        {R"([{"action":"allow","os":{"name":"OSX"}}])", "osx", false},
    };
    for (const auto& c : cases) {
        Json entry = Json::object();
        entry["name"] = "a:b:1";
        // nullptr leaves the member out, which is not the same as "[]": the first admits, the
        // second refuses.
        if (c.rules) entry["rules"] = *parse_json(c.rules);
        EXPECT_EQ(library_allowed(entry, c.os), c.allowed) << (c.rules ? c.rules : "(none)") << " on " << c.os;
    }
}

// Dots turn into slashes in the group, while the version keeps its own. A fourth part becomes a
// suffix of the file name and further parts are dropped. Fewer than three parts give no path, but
// empty ones count: "g::1" has three.
TEST(MavenPath, Coordinates) {
    struct Case {
        const char* coordinate;
        std::optional<std::string> path;
    } cases[] = {
        {"org.example:demo:1.2.3", "org/example/demo/1.2.3/demo-1.2.3.jar"},
        {"org.example:demo:1.2.3:natives-macos", "org/example/demo/1.2.3/demo-1.2.3-natives-macos.jar"},
        {"org.example:demo:1.2.3:natives-macos:extra:more", "org/example/demo/1.2.3/demo-1.2.3-natives-macos.jar"},
        {"com.mojang:text2speech:1.17.9", "com/mojang/text2speech/1.17.9/text2speech-1.17.9.jar"},
        {"net.fabricmc:sponge-mixin:0.16.5+mixin.0.8.7",
         "net/fabricmc/sponge-mixin/0.16.5+mixin.0.8.7/sponge-mixin-0.16.5+mixin.0.8.7.jar"},
        {"g::1", "g//1/-1.jar"},  // empty parts are kept
        {"org.example:demo", std::nullopt},
        {"demo", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(maven_path(c.coordinate), c.path) << c.coordinate;
}

// An id that is not a string does not match, so 5 is passed over and "26.1.2" gives "u1". The
// first matching entry settles it: if its address is missing or not a string the lookup fails,
// though a later entry with the same id has one.
TEST(VersionLookup, FirstElementWithTheIdDecides) {
    Json real = load(REAL / "mojang/2025-02-19/version_manifest_v2.json");
    EXPECT_EQ(*version_document_url(real, "1.21.4"),
              "https://piston-meta.mojang.com/v1/packages/825af4c11bcd3a05a19eb3b79f5f1684d0556f61/1.21.4.json");
    // A well-formed manifest without the version gives the same message as a malformed one.
    EXPECT_EQ(version_document_url(real, "26.1.2").error().message, "version 26.1.2 introuvable chez Mojang");

    struct Case {
        const char* manifest;
        std::optional<std::string> url;
    } cases[] = {
        {R"({"versions":[{"id":5,"url":"u0"},{"id":"26.1.2","url":"u1"}]})", "u1"},
        {R"({"versions":[{"id":"26.1.2"},{"id":"26.1.2","url":"u2"}]})", std::nullopt},
        {R"({"versions":[{"id":"26.1.2","url":3},{"id":"26.1.2","url":"u2"}]})", std::nullopt},
        {R"({"versions":{"id":"26.1.2","url":"u"}})", std::nullopt},
        {R"({"latest":{}})", std::nullopt},
        {R"([])", std::nullopt},
    };
    for (const auto& c : cases) {
        auto url = version_document_url(*parse_json(c.manifest), "26.1.2");
        if (c.url) {
            // value_or lets a failed lookup show up as a plain mismatch instead of reading a value
            // that is not there.
            EXPECT_EQ(url.value_or("(error)"), *c.url) << c.manifest;
        } else {
            ASSERT_FALSE(url) << c.manifest;
            EXPECT_EQ(url.error().message, "version 26.1.2 introuvable chez Mojang");
        }
    }
}

// A missing path or url is left out of the artifact, while the artifact object itself stays; an
// entry without any artifact is written out by hand.
Json library(const std::string& name, const std::optional<std::string>& path, const std::optional<std::string>& url) {
    Json artifact = Json::object();
    if (path) artifact["path"] = *path;
    if (url) artifact["url"] = *url;
    Json entry = Json::object();
    entry["downloads"] = Json{{"artifact", artifact}};
    entry["name"] = name;
    return entry;
}

// Progress counts positions in the document: 40 entries with two unusable give 38 reports, each
// with total 40, and the numbers 2 and 6 are simply absent.
TEST(Libraries, ReportsCountEveryEntryAndSkippedOnesStaySilent) {
    Harness h;
    Json doc = Json::object();
    doc["libraries"] = Json::array();
    std::vector<fs::path> expected;
    for (int i = 0; i < 40; ++i) {
        std::string path = "org/example/lib" + std::to_string(i) + "/1/lib" + std::to_string(i) + "-1.jar";
        Json entry = library("org.example:lib" + std::to_string(i) + ":1", path, fakes::refused_url() + "/" + path);
        // An empty array refuses, unlike no "rules" at all.
        if (i == 2) entry["rules"] = Json::array();                   // the 3rd: no rule admits it
        if (i == 6) entry["downloads"]["artifact"].erase("url");      // the 7th: nowhere to fetch it
        doc["libraries"].push_back(entry);
        // The two skipped jars are created as well, so it is their entry and not a missing file
        // that keeps them off the classpath.
        touch(h.game() / "libraries" / path);
        if (i != 2 && i != 6) expected.push_back(h.game() / "libraries" / path);
    }
    // Starts with an entry, to show that the libraries are appended to what is there.
    std::vector<fs::path> classpath = {"client.jar"};
    ASSERT_TRUE(install_libraries(h.ctx(), doc, classpath));

    std::vector<Report> want;
    for (uint64_t i = 0; i < 40; ++i)
        if (i != 2 && i != 6) want.push_back({i, 40, "Bibliothèques…"});
    EXPECT_EQ(h.events.reports(), want);
    expected.insert(expected.begin(), "client.jar");
    EXPECT_EQ(classpath, expected);
}

// Entries that cannot be used are passed over without an error: no artifact, no url, no path, or a
// path that leaves the directory. The rest must land where their path says.
TEST(Libraries, OnlyUsableEntriesAreFetchedAndNothingLeavesTheLibrariesDirectory) {
    fakes::FakeServer server;
    Harness h(Platform::macos(), server.url());
    const std::string jar = "jar bytes";
    // The refused addresses are served too: a mistaken request would succeed and be counted, not
    // hide behind a 404.
    for (const char* p : {"/by-name", "/twice", "/v1", "/v2", "/escape", "/abs", "/dot"})
        server.serve(p, jar, "application/octet-stream");
    Json doc = Json::object();
    // Both escaping paths would resolve to escape.jar beside the game directory: from
    // game/libraries two steps up, or into x and then three up. The absolute path points into that
    // same directory.
    doc["libraries"] = Json::array({
        library("org.example:demo:1.2.3", std::nullopt, server.url() + "/by-name"),  // path from the name
        library("org.example:nourl:1", "org/example/nourl/1/nourl-1.jar", std::nullopt),
        Json{{"name", "org.example:noartifact:1"}},
        library("org.example:twice:1", "x/twice.jar", server.url() + "/twice"),
        library("org.example:twice:1", "x/twice.jar", server.url() + "/twice"),
        library("org.example:v:1", "x/v-1.jar", server.url() + "/v1"),
        library("org.example:v:2", "x/v-2.jar", server.url() + "/v2"),
        library("org.example:escape:1", "../../escape.jar", server.url() + "/escape"),
        library("org.example:escape:1", "x/../../../escape.jar", server.url() + "/escape"),
        library("org.example:abs:1", (h.dir.path() / "abs.jar").string(), server.url() + "/abs"),
        library("org.example:short", std::nullopt, server.url() + "/dot"),  // no Maven path
    });
    std::vector<fs::path> classpath;
    ASSERT_TRUE(install_libraries(h.ctx(), doc, classpath));

    fs::path libs = h.game() / "libraries";
    std::vector<fs::path> want = {libs / "org/example/demo/1.2.3/demo-1.2.3.jar", libs / "x/twice.jar",
                                  libs / "x/twice.jar", libs / "x/v-1.jar", libs / "x/v-2.jar"};
    // The doubled entry stays doubled on the classpath although its jar is requested once.
    EXPECT_EQ(classpath, want);
    EXPECT_EQ(server.count("/twice"), 1u);
    for (const char* p : {"/escape", "/abs", "/dot"}) EXPECT_EQ(server.count(p), 0u) << p;
    // One for each classpath entry, the doubled library included.
    EXPECT_EQ(h.events.reports().size(), 5u);
    // Lists the whole temporary directory and not just game, since a file that escaped would stand
    // beside it.
    EXPECT_EQ(testing::tree(h.dir.path()), (std::vector<std::string>{
                                               "game", "game/libraries", "game/libraries/org",
                                               "game/libraries/org/example", "game/libraries/org/example/demo",
                                               "game/libraries/org/example/demo/1.2.3",
                                               "game/libraries/org/example/demo/1.2.3/demo-1.2.3.jar",
                                               "game/libraries/x", "game/libraries/x/twice.jar",
                                               "game/libraries/x/v-1.jar", "game/libraries/x/v-2.jar"}));
}

// The same document yields 83 jars on macOS and 68 on Linux out of 131 entries; the rules alone
// make the difference, because every jar is put in place for both.
TEST(Libraries, RealDocumentKeepsWhatTheRulesAdmitForEachSystem) {
    Json doc = load(REAL / "mojang/2026-08-17/versions/26.2.json");
    struct Case {
        Platform platform;
        size_t jars;
        size_t macos_natives;
        size_t linux_natives;
    } cases[] = {{Platform::macos(), 83, 26, 0}, {Platform::linux(), 68, 0, 12}};
    for (auto& c : cases) {
        Harness h(c.platform);  // unreachable endpoints: every jar must be found present
        // Creates the jars of refused entries too, so a wrongly admitted one would raise the
        // counts.
        for (const Json& lib : doc["libraries"]) touch(h.game() / "libraries" / lib["downloads"]["artifact"]["path"].get<std::string>());
        std::vector<fs::path> classpath;
        ASSERT_TRUE(install_libraries(h.ctx(), doc, classpath));
        // Counts jars by a piece of their file name, the directory part being left aside.
        auto count = [&](const std::string& marker) {
            return std::count_if(classpath.begin(), classpath.end(),
                                 [&](const fs::path& p) { return p.filename().string().find(marker) != std::string::npos; });
        };
        EXPECT_EQ(classpath.size(), c.jars) << c.platform.os_name;
        EXPECT_EQ(count("natives-macos"), c.macos_natives);
        EXPECT_EQ(count("natives-linux"), c.linux_natives);
        EXPECT_EQ(count("natives-windows"), 0);
        EXPECT_EQ(count("lwjgl-3.4.1-unsafe.jar"), 1) << "a classifier without rules is an ordinary jar";
        EXPECT_EQ(h.events.reports().size(), c.jars);
        // The total covers all entries of the document, admitted or not.
        EXPECT_EQ(h.events.reports().front().total, 131u);
    }
}

// A version document whose asset index is given by `url` and `id`, and an index with `members`
// objects named in reverse order; the object files are created present.
Json asset_document(Harness& h, size_t members, const std::function<void(Json&)>& edit_index = {}) {
    Json objects = Json::object();
    // Inserted from last to first, so that the order of the reports cannot come from insertion
    // order.
    for (size_t i = members; i-- > 0;) {
        char name[32];
        // Three digits with leading zeros make name order equal to number order: "n/050" stands at
        // position 50.
        std::snprintf(name, sizeof name, "n/%03zu", i);
        // The text differs per object, so each gets a hash and a file of its own.
        std::string hash = sha1_hex("object " + std::to_string(i));
        objects[name] = Json{{"hash", hash}, {"size", 1}};
        touch(h.game() / "assets/objects" / hash.substr(0, 2) / hash);
    }
    Json index = Json{{"objects", objects}};
    // Edited after the object files exist, so a test can spoil an entry without touching the disk.
    if (edit_index) edit_index(index);
    touch(h.game() / "assets/indexes/7.json", dump_compact(index));
    // The address refuses connections; the index must come from the file just written.
    return Json{{"assetIndex", Json{{"id", "7"}, {"url", fakes::refused_url() + "/7.json"}}}};
}

// Positions are counted over all members, whether usable or not: when the one at 50 has no proper
// hash its report is dropped, not moved to 51, and the total stays 120.
TEST(Assets, ReportsEveryFiftiethPositionInNameOrder) {
    struct Case {
        const char* what;
        size_t members;
        std::function<void(Json&)> edit;
        std::vector<uint64_t> done;
    } cases[] = {
        {"120 members", 120, {}, {0, 50, 100}},
        {"position 50 without hash", 120, [](Json& idx) { idx["objects"]["n/050"].erase("hash"); }, {0, 100}},
        {"position 50 with a non-string hash", 120, [](Json& idx) { idx["objects"]["n/050"]["hash"] = 5; }, {0, 100}},
        {"a single member", 1, {}, {0}},
    };
    for (const auto& c : cases) {
        Harness h;
        Json doc = asset_document(h, c.members, c.edit);
        auto id = install_assets(h.ctx(), doc);
        ASSERT_TRUE(id) << c.what << ": " << id.error().chain();
        EXPECT_EQ(*id, "7");
        std::vector<Report> want;
        for (uint64_t d : c.done) want.push_back({d, c.members, "Ressources (assets)…"});
        EXPECT_EQ(h.events.reports(), want) << c.what;
    }
}

// Separates what stops the assets from what leaves them empty. No address or an id that climbs out
// is an error; a missing or non-object "objects" is an index with nothing in it, and a missing id
// becomes "legacy".
TEST(Assets, IndexProblems) {
    // The index address answers a valid index, so each case fails for its own reason only.
    fakes::FakeServer server;
    server.serve("/x", R"({"objects":{}})");
    const std::string url = server.url() + "/x";
    struct Case {
        const char* what;
        Json asset_index;  // the document's "assetIndex", or null for none
        const char* index;  // content of indexes/<id>.json, created when given
        // The id when ok is set, otherwise the error message.
        std::string id_or_error;
        bool ok;
    } cases[] = {
        {"no assetIndex", Json(), nullptr, "assetIndex url manquante", false},
        {"id without url", Json{{"id", "7"}}, nullptr, "assetIndex url manquante", false},
        {"url without id", Json{{"url", url}}, R"({"objects":{}})", "legacy", true},
        {"objects missing", Json{{"id", "7"}, {"url", url}}, R"({"map":1})", "7", true},
        {"objects an array", Json{{"id", "7"}, {"url", url}}, R"({"objects":[]})", "7", true},
        {"id climbing out", Json{{"id", "../../7"}, {"url", url}}, nullptr,
         "identifiant d'index d'assets invalide: ../../7", false},
        // A present index that is not JSON is fetched once more: AStoredIndexThatCannotBeDecodedIsFetchedOnceMore.
    };
    for (const auto& c : cases) {
        server.clear_log();
        Harness h(Platform::macos(), server.url());
        Json doc = Json::object();
        if (!c.asset_index.is_null()) doc["assetIndex"] = c.asset_index;
        if (c.index) {
            // Same fallback as the installation uses, so the file is where it will look.
            std::string id = c.asset_index.contains("id") ? c.asset_index["id"].get<std::string>() : "legacy";
            touch(h.game() / "assets/indexes" / (id + ".json"), c.index);
        }
        auto r = install_assets(h.ctx(), doc);
        EXPECT_EQ(r.has_value(), c.ok) << c.what;
        EXPECT_EQ(r ? *r : r.error().message, c.id_or_error) << c.what;
        // No case gets as far as an object, so there is no position to report.
        EXPECT_TRUE(h.events.reports().empty()) << c.what;
        // A present index is read as it stands, and nothing is written outside assets/indexes.
        EXPECT_EQ(server.count("/x"), 0u) << c.what;
        // The climbing id would give game/7.json when followed from game/assets/indexes, which
        // this listing would catch.
        for (const std::string& p : testing::tree(h.dir.path())) {
            EXPECT_TRUE(p == "game" || p == "game/assets" || p.starts_with("game/assets/indexes")) << c.what << ": " << p;
        }
    }
}

// A stored index that cannot be decoded (damaged on disk) would block every later run: it is
// fetched once more, replacing it; only a fresh copy that cannot be decoded either fails, with
// the decoding error.
TEST(Assets, AStoredIndexThatCannotBeDecodedIsFetchedOnceMore) {
    const std::string good = R"({"objects":{}})";
    struct Case {
        const char* what;
        // An empty optional means no file at all, as opposed to an empty file, which counts as
        // damaged.
        std::optional<std::string> stored;
        std::string served;
        bool ok;
        // One at most in these cases: a damaged answer is not asked for again.
        size_t requests;
    };
    const Case cases[] = {
        {"damaged copy, good answer", R"({"objects":{)", good, true, 1},
        {"damaged copy, damaged answer", "{oops", "{still not", false, 1},
        {"empty copy, good answer", "", good, true, 1},
        {"no copy, damaged answer", std::nullopt, "{oops", false, 1},
        {"good copy", good, "never fetched", true, 0},
    };
    for (const Case& c : cases) {
        fakes::FakeServer server;
        Harness h;  // its client closes before the server
        const fs::path index_file = h.game() / "assets/indexes/7.json";
        if (c.stored) touch(index_file, *c.stored);
        server.serve("/7.json", c.served);
        Json doc = Json{{"assetIndex", Json{{"id", "7"}, {"url", server.url() + "/7.json"}}}};
        auto r = install_assets(h.ctx(), doc);
        EXPECT_EQ(r.has_value(), c.ok) << c.what << ": " << (r ? *r : r.error().chain());
        EXPECT_EQ(server.count("/7.json"), c.requests) << c.what;
        if (c.ok) {
            // Holds for the repaired file and for the one left alone, where the served text would
            // differ.
            EXPECT_EQ(fakes::read_text(index_file), good) << c.what;
        } else if (!r) {
            // The expected message comes from the served text, so the decoding error must be about
            // the fresh copy and not the stored one.
            EXPECT_EQ(r.error().chain(),
                      "error decoding file (" + index_file.string() + "): " + parse_json(c.served).error().message)
                << c.what;
        }
    }
}

// Covers sharing, refusal and verification in one index: "a" and "b" share a file, "c", "d" and
// "e" have hashes that cannot name one and are passed over, and "z" fails on its content.
TEST(Assets, ObjectsAreFetchedOnceByHashAndMustMatchIt) {
    fakes::FakeServer server;
    Harness h(Platform::macos(), server.url());
    std::string good = "good object", bad = "bad object";
    std::string good_hash = sha1_hex(good), bad_hash = sha1_hex(bad);
    server.serve("/" + good_hash.substr(0, 2) + "/" + good_hash, good, "application/octet-stream");
    // Served under the hash of other bytes, so the digest check has to fail.
    server.serve("/" + bad_hash.substr(0, 2) + "/" + bad_hash, "not the bad object", "application/octet-stream");

    // Name order puts the failing entry last, after all the others have been met.
    Json objects = Json{{"a", Json{{"hash", good_hash}}},
                        {"b", Json{{"hash", good_hash}}},  // same hash: one file
                        {"c", Json{{"hash", "x"}}},        // too short
                        {"d", Json{{"hash", "../../../../evil"}}},
                        {"e", Json{{"hash", "ab/cd"}}},
                        {"z", Json{{"hash", bad_hash}}}};
    server.serve("/index.json", dump_compact(Json{{"objects", objects}}));
    Json doc = Json{{"assetIndex", Json{{"id", "9"}, {"url", server.url() + "/index.json"}}}};
    auto r = install_assets(h.ctx(), doc);
    ASSERT_FALSE(r);
    std::string bad_relative = "assets/objects/" + bad_hash.substr(0, 2) + "/" + bad_hash;
    EXPECT_EQ(r.error().message, "hash invalide pour " + bad_relative + " (fichier corrompu)");
    EXPECT_FALSE(fs::exists(h.game() / bad_relative));
    EXPECT_EQ(fakes::read_text(h.game() / "assets/objects" / good_hash.substr(0, 2) / good_hash), good);
    // The index is stored as served, with the unusable entries still in it.
    EXPECT_EQ(fakes::read_text(h.game() / "assets/indexes/9.json"), dump_compact(Json{{"objects", objects}}));
    // The shared hash is fetched once; the bad object once and, as a body that does not match its
    // digest, once more; then nothing else.
    size_t good_requests = 0, bad_requests = 0;
    for (const auto& req : server.requests()) {
        good_requests += req.path.ends_with(good_hash);
        bad_requests += req.path.ends_with(bad_hash);
    }
    EXPECT_EQ(good_requests, 1u);
    EXPECT_EQ(bad_requests, 2u);
    // One for the index, one for the shared object and two for the bad one; the unusable hashes
    // caused none.
    EXPECT_EQ(server.requests().size(), 4u);  // with the index
    EXPECT_FALSE(testing::has_temp_files(h.dir.path()));
}

TEST(Assets, RealIndexOnACompleteTreeMakesNoRequest) {
    Harness h;  // unreachable endpoints
    // The comma expression creates the directory first and then yields the target path, so
    // copy_file finds its directory in place.
    fs::copy_file(REAL / "mojang/2026-01-13/assets/indexes/17.json", (fs::create_directories(h.game() / "assets/indexes"), h.game() / "assets/indexes/17.json"));
    Json index = load(h.game() / "assets/indexes/17.json");
    for (const auto& [name, entry] : index["objects"].items()) {
        std::string hash = entry["hash"];
        // Empty files under real hashes: presence is enough, the content is not hashed.
        touch(h.game() / "assets/objects" / hash.substr(0, 2) / hash, "");
    }
    Json doc = Json{{"assetIndex", Json{{"id", "17"}, {"url", fakes::refused_url() + "/17.json"}}}};
    auto id = install_assets(h.ctx(), doc);
    ASSERT_TRUE(id) << id.error().chain();
    auto reports = h.events.reports();
    // 3900 / 50 is 78, and position 0 makes 79.
    ASSERT_EQ(reports.size(), 79u);  // positions 0, 50, …, 3900 of 3905
    EXPECT_EQ(reports.back(), (Report{3900, 3905, "Ressources (assets)…"}));
}

// Each library is served at its own root, so a wrongly joined address misses it: no url falls back
// on the context's Fabric root, and "/m1/", "/m2//" and "/m3" must all end up with one slash
// before the path.
TEST(Fabric, RepositoryAddressesAndMainClass) {
    fakes::FakeServer server;
    Harness h(Platform::macos(), server.url());
    std::vector<std::string> paths;
    Json libraries = Json::array();
    // First the path under which the jar is served, then what the library's "url" adds to the
    // server address.
    const std::pair<std::string, std::string> repositories[] = {
        {"", ""}, {"/m1", "/m1/"}, {"/m2", "/m2//"}, {"/m3", "/m3"}};
    int n = 0;
    for (const auto& [prefix, repository] : repositories) {
        std::string name = "net.example:lib" + std::to_string(n++) + ":1";
        std::string path = *maven_path(name);
        server.serve(prefix + "/" + path, "jar " + name, "application/octet-stream");
        Json lib = Json{{"name", name}};
        if (!repository.empty()) lib["url"] = server.url() + repository;
        libraries.push_back(lib);
        paths.push_back(prefix + "/" + path);
    }
    libraries.push_back(Json{{"url", server.url()}});  // no name: skipped
    libraries.push_back(Json{{"name", "a:..:1"}});      // climbs out: skipped
    struct Case {
        const char* what;
        std::function<void(Json&)> edit;
        std::string main_class;
        size_t jars;
    } cases[] = {
        {"full profile", [](Json&) {}, "org.example.Main", 4},
        {"no mainClass", [](Json& p) { p.erase("mainClass"); }, DEFAULT_MAIN_CLASS, 4},
        {"mainClass not a string", [](Json& p) { p["mainClass"] = Json::object(); }, DEFAULT_MAIN_CLASS, 4},
        {"no libraries", [](Json& p) { p.erase("libraries"); }, "org.example.Main", 0},
    };
    for (const auto& c : cases) {
        Json profile = Json{{"mainClass", "org.example.Main"}, {"libraries", libraries}};
        c.edit(profile);
        server.serve("/v2/versions/loader/26.1.2/0.19.3/profile/json", dump_compact(profile));
        server.clear_log();
        // Without this the jars of the previous case would be present and not requested.
        fs::remove_all(h.game());
        std::vector<fs::path> classpath = {"client.jar"};
        auto main_class = install_fabric(h.ctx(), classpath);
        ASSERT_TRUE(main_class) << c.what << ": " << main_class.error().chain();
        EXPECT_EQ(*main_class, c.main_class) << c.what;
        ASSERT_EQ(classpath.size(), 1 + c.jars) << c.what;
        std::vector<std::string> requested;
        for (const auto& r : server.requests()) requested.push_back(r.path);
        std::vector<std::string> want = {"/v2/versions/loader/26.1.2/0.19.3/profile/json"};
        // The count is 4 or 0 here, so this takes all the addresses or none.
        want.insert(want.end(), paths.begin(), paths.begin() + c.jars);
        // Libraries are fetched several at a time: the profile comes first, the jars in any order.
        ASSERT_FALSE(requested.empty()) << c.what;
        // Sorting from the second element keeps the check that the profile was requested first.
        std::sort(requested.begin() + 1, requested.end());
        std::sort(want.begin() + 1, want.end());
        EXPECT_EQ(requested, want) << c.what;
        // The classpath, unlike the requests, must follow the order of the profile.
        for (size_t i = 0; i < c.jars; ++i)
            EXPECT_EQ(classpath[1 + i], h.game() / "libraries" / *maven_path("net.example:lib" + std::to_string(i) + ":1"));
    }
    EXPECT_EQ(h.events.reports().front(), (Report{0, 1, "Loader Fabric…"}));
    // Nothing may appear beside the game directory on account of the entry named "a:..:1".
    EXPECT_FALSE(fs::exists(h.dir.path() / "1"));
}

// Uses a published profile of another loader and game version under the address asked for; the
// profile's own version is not compared. Libraries with a "sha1" are put in place, those without
// are served.
TEST(Fabric, RealProfileFetchesOnlyWhatIsMissing) {
    fakes::FakeServer server;
    Harness h(Platform::macos(), server.url());
    std::string text = fakes::read_text(REAL / "fabric/profile-json/fabric-loader-0.16.10-1.21.4.json");
    // Points the libraries at the fake server; the loop ends because the replacement no longer
    // contains the searched root.
    for (size_t at; (at = text.find("https://maven.fabricmc.net/")) != std::string::npos;)
        text.replace(at, std::string("https://maven.fabricmc.net/").size(), server.url() + "/");
    server.serve("/v2/versions/loader/26.1.2/0.19.3/profile/json", text);
    Json profile = *parse_json(text);
    std::vector<std::string> missing;
    for (const Json& lib : profile["libraries"]) {
        std::string path = *maven_path(lib["name"].get<std::string>());
        if (lib.contains("sha1")) {
            touch(h.game() / "libraries" / path);  // present: trusted without a digest check
        } else {
            server.serve("/" + path, "jar", "application/octet-stream");
            missing.push_back("/" + path);
        }
    }
    std::vector<fs::path> classpath;
    auto main_class = install_fabric(h.ctx(), classpath);
    ASSERT_TRUE(main_class) << main_class.error().chain();
    EXPECT_EQ(*main_class, "net.fabricmc.loader.impl.launch.knot.KnotClient");
    // Present and fetched libraries alike, in profile order.
    ASSERT_EQ(classpath.size(), 8u);
    EXPECT_EQ(classpath.front(), h.game() / "libraries/org/ow2/asm/asm/9.7.1/asm-9.7.1.jar");
    EXPECT_EQ(classpath.back(), h.game() / "libraries/net/fabricmc/fabric-loader/0.16.10/fabric-loader-0.16.10.jar");
    EXPECT_EQ(missing, (std::vector<std::string>{"/net/fabricmc/intermediary/1.21.4/intermediary-1.21.4.jar",
                                                 "/net/fabricmc/fabric-loader/0.16.10/fabric-loader-0.16.10.jar"}));
    for (const auto& p : missing) EXPECT_EQ(server.count(p), 1u);
    // The profile and the two missing jars.
    EXPECT_EQ(server.requests().size(), 3u);
}

// Three ways to fail, at three moments: the server has no such jar, the body does not match its
// "sha1", or the coordinate has too few parts and no request for a jar is made. Each is wrapped in
// the library's name.
TEST(Fabric, FailuresNameTheLibrary) {
    fakes::FakeServer server;
    Harness h(Platform::macos(), server.url());
    std::string path = *maven_path("net.example:signed:1");
    // Differs from "jar", whose digest the second case states.
    server.serve("/" + path, "tampered", "application/octet-stream");
    struct Case {
        Json library;
        std::string chain_start;
    } cases[] = {
        {Json{{"name", "net.fabricmc:fabric-loader:0.19.3"}}, "lib fabric net.fabricmc:fabric-loader:0.19.3: HTTP status client error (404"},
        {Json{{"name", "net.example:signed:1"}, {"sha1", sha1_hex("jar")}},
         "lib fabric net.example:signed:1: hash invalide pour libraries/" + path + " (fichier corrompu)"},
        {Json{{"name", "net.example"}}, "lib fabric net.example: "},
    };
    for (const auto& c : cases) {
        server.serve("/v2/versions/loader/26.1.2/0.19.3/profile/json",
                     dump_compact(Json{{"libraries", Json::array({c.library})}}));
        std::vector<fs::path> classpath;
        auto r = install_fabric(h.ctx(), classpath);
        ASSERT_FALSE(r);
        // Checks the outermost message alone; the cause is further down the chain.
        EXPECT_EQ(r.error().message, "lib fabric " + c.library["name"].get<std::string>());
        EXPECT_EQ(r.error().chain().substr(0, c.chain_start.size()), c.chain_start);
        // A library joins the classpath when its step has finished, which a failed one does not.
        EXPECT_TRUE(classpath.empty());
    }
    EXPECT_FALSE(fs::exists(h.game() / "libraries" / path));
    EXPECT_FALSE(testing::has_temp_files(h.dir.path()));
}

}  // namespace
}  // namespace torvane
