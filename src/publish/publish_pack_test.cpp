// `pack` and `diff`: the published layout and manifest, the sequence, and what an error leaves.
#include "publish/publish_pack.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>

#include "core/json.h"
#include "core/sha1.h"
#include "fakes/fake_server.h"
#include "fakes/signing.h"
#include "fakes/test_env.h"
#include "modsync/pack.h"
#include "publish/pack_diff.h"
#include "publish/publish_cli.h"
#include "trust/minisign.h"

namespace torvane::publish {
namespace {

namespace fs = std::filesystem;
// Passed to publish_pack in place of the real clock, so the expiry cases give the same result on
// any day the tests run.
constexpr int64_t NOW = 1'800'000'000;  // 2027-01-15

// A temporary folder holding a three-file pack and the path of an output folder that doesn't exist
// yet. `dir` must stay declared before `folder` and `out`: members are initialised in declaration
// order and both paths are built from it.
struct Publication {
    fakes::TempDir dir;
    DocumentSource source;
    fs::path folder = dir / "pack";
    fs::path out = dir / "site";

    Publication() {
        // The sizes matter to the byte totals checked below: 5 + 5 + 6 = 16 bytes. The space in "b
        // c.jar" is there for the percent-encoding of addresses.
        fakes::write_text(folder / "mods/a.jar", "jar A");
        fakes::write_text(folder / "mods/b c.jar", "jar B");
        fakes::write_text(folder / "config/x.toml", "x = 1\n");
    }
    // Valid options that a test changes one at a time. The base URL ends in "/" on purpose:
    // normalise_base_url strips it, so the published addresses have a single slash before "files".
    PackOptions options() const {
        PackOptions o;
        o.folder = folder;
        o.name = "Torvane";
        o.version = "1.2.0";
        o.base_url = "https://cdn.example/mods/";
        o.out = out;
        return o;
    }
    // Reads the fixture's own `out`, whatever `out` a test has set in its options, and
    // dereferences the parse result unchecked: call it only after a publication into `p.out` has
    // succeeded.
    Json manifest() const { return *parse_json(fakes::read_text(out / PACK_MANIFEST_NAME)); }
};

TEST(PublishPack, WritesTheManifestTheLauncherReadsAndEachFileUnderItsDigest) {
    Publication p;
    auto report = publish_pack(p.options(), p.source, NOW);
    ASSERT_TRUE(report) << report.error().chain();
    EXPECT_EQ(report->sequence, 1u);
    EXPECT_EQ(report->files, 3u);
    EXPECT_EQ(report->bytes, 16u);

    Json m = p.manifest();
    EXPECT_EQ(m.begin().key(), "kind");
    EXPECT_EQ(m["kind"], "pack");
    EXPECT_EQ(m["name"], "Torvane");
    EXPECT_EQ(m["version"], "1.2.0");
    EXPECT_EQ(m["sequence"], 1);
    EXPECT_FALSE(m.contains("expires"));
    // The manifest also goes through the reader in modsync/pack.h, so a change of format that the
    // reader refuses fails here even if the fields still look right.
    auto pack = Pack::from_json(m);
    ASSERT_TRUE(pack) << pack.error().chain();
    ASSERT_EQ(pack->mods.size(), 3u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"config/x.toml", "x = 1\n"}, {"mods/a.jar", "jar A"}, {"mods/b c.jar", "jar B"}};
    // Entries are compared by index, which checks the path order too: "config/" sorts before
    // "mods/", and "a.jar" before "b c.jar".
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto& [path, content] = expected[i];
        const Json& entry = m["mods"][i];
        const std::string sha256 = entry["sha256"];
        EXPECT_EQ(entry["path"], path);
        EXPECT_EQ(entry["sha1"], sha1_hex(content));
        EXPECT_EQ(entry["size"], content.size());
        const std::string name = path.substr(path.rfind('/') + 1);
        // The address is the base URL + the file's place in the output folder, the name encoded.
        std::string url_name = name == "b c.jar" ? "b%20c.jar" : name;
        EXPECT_EQ(entry["url"], "https://cdn.example/mods/files/" + sha256 + "/" + url_name);
        // On disk the file keeps its plain name, space included; only the address carries "%20".
        EXPECT_EQ(fakes::read_text(p.out / "files" / sha256 / name), content) << path;
        EXPECT_EQ(sha256.size(), 64u);
    }
    // The loop takes each sha256 from the manifest itself, so it would not notice a wrong digest
    // used consistently. This fixed value for entry 1, mods/a.jar, would.
    EXPECT_EQ(m["mods"][1]["sha256"], "43eeb6dc9821cfaec9e8649bbdae28ebba3f01923bd5f23ad22f1d984d5d994d");  // SHA-256 of "jar A"
    // The "incoming" scratch file and the staging folder must both have been renamed away by the
    // end of a successful run.
    EXPECT_FALSE(fakes::has_temp_files(p.dir.path()));
}

TEST(PublishPack, TakesTheSequenceFromThePreviousManifestFileOrAddressOnceVerified) {
    fakes::FakeServer server;  // outlives the client, which closes its connections first
    fakes::SigningKey key;
    Publication p;
    // One published before documents named their kind has none: its sequence is taken all the same.
    const std::string old = R"({"name":"Torvane","version":"1.1.0","sequence":41,"mods":[]})";
    fakes::write_text(p.dir / "old.json", old);
    // The signature is looked for beside the manifest, under its name + ".minisig", and covers the
    // exact bytes of `old`.
    fakes::write_text(p.dir / "old.json.minisig", key.sign(old));
    fakes::serve_signed(server, "/mods/torvane-pack.json", R"({"kind":"pack","sequence":7,"mods":[]})", key);

    PackOptions o = p.options();
    // Without a key in the options, verification would fall back on the keys built into the
    // program, and documents signed by this test's key would be refused.
    o.key = minisign::public_key_base64(key.public_key());
    o.previous = (p.dir / "old.json").string();
    // The old manifest carries 41, so the new one gets 41 + 1 = 42, both in the report and in the
    // written file.
    ASSERT_EQ(publish_pack(o, p.source, NOW).value().sequence, 42u);
    EXPECT_EQ(p.manifest()["sequence"], 42);

    // Every further publication needs a new output folder: the first one is now filled and would
    // be refused.
    o.out = p.dir / "site2";
    // The same option accepts an address; the sequence 7 served there gives 8.
    o.previous = server.url() + "/mods/torvane-pack.json";
    ASSERT_EQ(publish_pack(o, p.source, NOW).value().sequence, 8u);

    o.out = p.dir / "site3";
    o.previous = server.url() + "/missing.json";
    auto missing = publish_pack(o, p.source, NOW);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "manifeste précédent illisible : " + *o.previous);
    // The previous manifest is read before the staging folder is created, so a failure here can't
    // leave any output.
    EXPECT_FALSE(fs::exists(o.out));

    // A signed catalogue is no previous pack.
    fakes::serve_signed(server, "/mods/torvane-pack.json", R"({"kind":"catalogue","sequence":70,"servers":[]})", key);
    // The signature of this document is valid, so the refusal comes from the "kind" check that
    // follows the verification. `o.out` can remain "site3", since the failed run above never
    // created it.
    o.previous = server.url() + "/mods/torvane-pack.json";
    auto catalogue = publish_pack(o, p.source, NOW);
    ASSERT_FALSE(catalogue);
    EXPECT_EQ(catalogue.error().message, "manifeste précédent refusé : " + *o.previous +
                                             " n'est pas un manifeste de pack (« kind » : \"catalogue\")");
}

TEST(PublishPack, WritesAFutureExpiryAndRefusesAPastOrMalformedOne) {
    Publication p;
    PackOptions o = p.options();
    // About two weeks after NOW. The manifest must carry the text exactly as given, not a
    // reformatted date.
    o.expires = "2027-02-01T00:00:00Z";
    ASSERT_TRUE(publish_pack(o, p.source, NOW));
    EXPECT_EQ(p.manifest()["expires"], "2027-02-01T00:00:00Z");

    // The first value is well formed but earlier than NOW. The others fail to parse: a day that
    // February doesn't have, a date without a time, and a word.
    const std::pair<std::string, std::string> refused[] = {
        {"2026-01-01T00:00:00Z", "--expires est déjà passé : 2026-01-01T00:00:00Z"},
        {"2027-02-30T00:00:00Z", "--expires invalide : « 2027-02-30T00:00:00Z » (attendu : AAAA-MM-JJTHH:MM:SSZ, en UTC)"},
        {"2027-02-01", "--expires invalide : « 2027-02-01 » (attendu : AAAA-MM-JJTHH:MM:SSZ, en UTC)"},
        {"tomorrow", "--expires invalide : « tomorrow » (attendu : AAAA-MM-JJTHH:MM:SSZ, en UTC)"},
    };
    for (const auto& [value, message] : refused) {
        o.expires = value;
        // One folder serves all the cases, because the expiry is judged before the output folder
        // is even looked at and nothing gets created.
        o.out = p.dir / "other";
        auto r = publish_pack(o, p.source, NOW);
        ASSERT_FALSE(r) << value;
        EXPECT_EQ(r.error().message, message);
    }
}

TEST(PublishPack, AnErrorLeavesNothingInTheOutputFolderNorBesideIt) {
    {
        // Refused by the walk, before anything is written.
        Publication p;
        fs::create_symlink(p.folder / "mods/a.jar", p.folder / "mods/link.jar");
        ASSERT_FALSE(publish_pack(p.options(), p.source, NOW));
        EXPECT_FALSE(fs::exists(p.out));
    }
    {
        // A copy that fails halfway (a full disk): the half-built output is removed.
        Publication p;
        // Written before the limit below takes effect, as the fixture's own 256 KiB write would
        // otherwise exceed the 64 KiB allowed.
        fakes::write_text(p.folder / "mods/big.jar", std::string(256 * 1024, 'x'));
        fakes::ScopedFileSizeLimit limit(64 * 1024);
        // Files are copied in path order and "mods/big.jar" sorts last, so three files already sit
        // in the staging folder when the copy fails. That makes the cleanup worth checking.
        auto r = publish_pack(p.options(), p.source, NOW);
        ASSERT_FALSE(r);
        // The outer message names the pack file being copied; the system's reason is in the chain.
        EXPECT_NE(r.error().message.find("mods/big.jar"), std::string::npos) << r.error().chain();
        EXPECT_FALSE(fs::exists(p.out));
        // Counting the entries of the parent catches a staging folder left beside `out`, which the
        // check on `out` alone would miss.
        EXPECT_EQ(std::distance(fs::directory_iterator(p.dir.path()), fs::directory_iterator()), 1) << "only the pack folder";
    }
}

TEST(PublishPack, RefusesAnOutputFolderThatHoldsSomethingOrLiesInThePack) {
    Publication p;
    fakes::write_text(p.out / "old.txt", "keep me");
    auto r = publish_pack(p.options(), p.source, NOW);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "le dossier de sortie existe et n'est pas vide : " + p.out.string());
    EXPECT_EQ(fakes::read_text(p.out / "old.txt"), "keep me");

    PackOptions inside = p.options();
    // This folder doesn't exist, so it passes the "not empty" check and reaches the containment
    // check: relative to the pack it is "site", which doesn't start with "..".
    inside.out = p.folder / "site";
    EXPECT_EQ(publish_pack(inside, p.source, NOW).error().message,
              "le dossier de sortie est dans le dossier du pack : " + inside.out.string());

    fs::remove_all(p.out);
    fs::create_directories(p.out);  // an empty one is fine
    EXPECT_TRUE(publish_pack(p.options(), p.source, NOW));
}

TEST(PublishPack, RefusesABaseUrlThatIsNotAPlainHttpAddress) {
    // Another scheme, no scheme, a query, and no host. The last loses its trailing slashes first
    // and becomes "https:", 6 characters, below the minimum length.
    for (const char* url : {"ftp://host/mods", "cdn.example/mods", "https://host/mods?x=1", "https://"}) {
        Publication p;
        PackOptions o = p.options();
        o.base_url = url;
        auto r = publish_pack(o, p.source, NOW);
        ASSERT_FALSE(r) << url;
        EXPECT_TRUE(r.error().message.starts_with("adresse de base invalide")) << r.error().message;
    }
}

TEST(PackDiff, ListsAddedRemovedAndChangedFilesInPathOrder) {
    // Every entry has the same url, so only the sha1 and the size tell two versions of a file
    // apart.
    auto entry = [](const std::string& path, const std::string& content) {
        return Json{{"path", path}, {"url", "u"}, {"sha1", sha1_hex(content)}, {"size", content.size()}};
    };
    // From `before` to `after`, a.jar stays the same, b.jar grows from 1 to 2 bytes, c.jar goes
    // and d.jar arrives. The expected lines follow the paths rather than grouping changes by kind,
    // and a.jar gets none.
    Json before{{"name", "P"}, {"version", "1"}, {"sequence", 3},
                {"mods", Json::array({entry("mods/a.jar", "a"), entry("mods/b.jar", "b"), entry("mods/c.jar", "c")})}};
    Json after{{"name", "P"}, {"version", "2"}, {"sequence", 4},
               {"mods", Json::array({entry("mods/a.jar", "a"), entry("mods/b.jar", "bb"), entry("mods/d.jar", "dd")})}};
    auto text = diff_packs(dump_compact(before), "old", dump_compact(after), "new");
    ASSERT_TRUE(text) << text.error().chain();
    EXPECT_EQ(*text,
              "avant : « P » version 1, séquence 3\n"
              "après : « P » version 2, séquence 4\n"
              "~ mods/b.jar (1 octets → 2 octets)\n"
              "- mods/c.jar\n"
              "+ mods/d.jar (2 octets)\n");

    auto same = diff_packs(dump_compact(before), "old", dump_compact(before), "old");
    ASSERT_TRUE(same);
    EXPECT_TRUE(same->ends_with("aucun fichier changé\n"));

    // Valid JSON whose "path" is a number. The error must name the document by the label passed
    // with it, here "old.json".
    auto broken = diff_packs("{\"mods\":[{\"path\":1}]}", "old.json", dump_compact(after), "new");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "manifeste illisible : old.json");
}

// `pack --initial GLOB` marks the files it matches (a pack without the flag has no mark at all), a
// glob that matches nothing is named, and `diff` shows the mark put on.
TEST(PublishPack, InitialGlobsMarkEntriesAndDiffShowsTheMark) {
    Publication p;
    // These two files add 7 and 9 bytes to the fixture's 16, which gives the 32 bytes over 5 files
    // expected in the output.
    fakes::write_text(p.folder / "options.txt", "fov:70\n");
    fakes::write_text(p.folder / "config/map/client.toml", "zoom = 1\n");
    // Goes through run_publish, so the parsing of the arguments and the printed text are tested as
    // well. It returns what was written to standard output and to standard error; `site` must be
    // new for each call.
    auto publish = [&](const std::string& site, const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"pack", p.folder.string(), "--name", "Torvane", "--version", "1.2.0",
                                         "--base-url", "https://cdn.example/mods", "--out", (p.dir / site).string()};
        args.insert(args.end(), extra.begin(), extra.end());
        std::ostringstream out, err;
        EXPECT_EQ(run_publish(args, out, err), 0) << err.str();
        return std::pair(out.str(), err.str());
    };
    // Maps each path to whether its entry has an "initial" member. Any member present must be
    // true: an unmarked file has none rather than false.
    auto marks = [&](const std::string& site) {
        std::map<std::string, bool> marked;
        auto manifest = parse_json(fakes::read_text(p.dir / site / PACK_MANIFEST_NAME));
        // ASSERT macros return without a value, which a lambda returning a map can't do, hence
        // ADD_FAILURE and an explicit return.
        if (!manifest) {
            ADD_FAILURE() << "no manifest in " << site;
            return marked;
        }
        for (const Json& e : (*manifest)["mods"]) {
            marked[e["path"]] = e.contains("initial");
            if (e.contains("initial")) {
                EXPECT_EQ(e["initial"], true);
            }
        }
        return marked;
    };

    auto [plain_out, plain_err] = publish("plain", {});
    EXPECT_EQ(plain_err, "");
    // The newline right after "octets" proves that no count of initial files is printed when there
    // are none.
    EXPECT_NE(plain_out.find(": 5 fichiers, 32 octets\n"), std::string::npos) << plain_out;
    EXPECT_EQ(marks("plain"), (std::map<std::string, bool>{{"config/map/client.toml", false}, {"config/x.toml", false},
                                                           {"mods/a.jar", false}, {"mods/b c.jar", false},
                                                           {"options.txt", false}}));

    auto [out, err] = publish("marked", {"--initial", "config/**", "--initial", "options.txt", "--initial", "saves/*"});
    EXPECT_EQ(err, "torvane-publish : --initial « saves/* » ne désigne aucun fichier du pack\n");
    EXPECT_NE(out.find(": 5 fichiers, 32 octets, dont 3 initiaux\n"), std::string::npos) << out;
    EXPECT_EQ(marks("marked"), (std::map<std::string, bool>{{"config/map/client.toml", true}, {"config/x.toml", true},
                                                            {"mods/a.jar", false}, {"mods/b c.jar", false},
                                                            {"options.txt", true}}));

    std::ostringstream diff_out, diff_err;
    const std::string plain = (p.dir / "plain" / PACK_MANIFEST_NAME).string();
    const std::string marked = (p.dir / "marked" / PACK_MANIFEST_NAME).string();
    // Both sites hold the same contents, so the mark is the only difference and the two jars get
    // no line.
    ASSERT_EQ(run_publish({"diff", plain, marked}, diff_out, diff_err), 0) << diff_err.str();
    EXPECT_TRUE(diff_out.str().ends_with("~ config/map/client.toml (devient initial)\n"
                                         "~ config/x.toml (devient initial)\n"
                                         "~ options.txt (devient initial)\n"))
        << diff_out.str();
}

TEST(PackDiff, ShowsTheInitialMark) {
    // `initial` has three states: absent (nullopt), true and false. The cases below show that
    // absent and false count as the same, so going from one to the other is no change.
    auto manifest = [](const std::string& content, std::optional<bool> initial) {
        Json entry{{"path", "options.txt"}, {"url", "u"}, {"sha1", sha1_hex(content)}, {"size", content.size()}};
        if (initial) entry["initial"] = *initial;
        return dump_compact(Json{{"name", "P"}, {"version", "1"}, {"mods", Json::array({entry})}});
    };
    const std::string none = dump_compact(Json{{"name", "P"}, {"version", "1"}, {"mods", Json::array()}});
    struct Case {
        std::string before, after;
        const char* line;  // the last line of the diff
    } cases[] = {
        {none, manifest("a", true), "+ options.txt (1 octets, initial)\n"},
        {manifest("a", true), none, "- options.txt (initial)\n"},
        {manifest("a", true), manifest("bb", true), "~ options.txt (1 octets → 2 octets, initial)\n"},
        {manifest("a", std::nullopt), manifest("bb", true), "~ options.txt (1 octets → 2 octets, devient initial)\n"},
        {manifest("a", true), manifest("a", false), "~ options.txt (n'est plus initial)\n"},
        {manifest("a", false), manifest("a", std::nullopt), "aucun fichier changé\n"},
        {manifest("a", std::nullopt), manifest("bb", false), "~ options.txt (1 octets → 2 octets)\n"},
    };
    for (const Case& c : cases) {
        auto text = diff_packs(c.before, "old", c.after, "new");
        ASSERT_TRUE(text) << text.error().chain();
        // Only the end is compared, since the lines describing the two packs come before it.
        EXPECT_TRUE(text->ends_with(c.line)) << *text;
    }
}

}  // namespace
}  // namespace torvane::publish
