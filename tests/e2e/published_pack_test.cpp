// The README's "Publishing the pack", done by a maintainer with torvane-publish against a static
// host on 127.0.0.1, then played by a launcher that trusts the key: the pack installs, and each
// way of tampering with the published site is refused with nothing in the game directory changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "core/json.h"
#include "core/paths.h"
#include "core/sha1.h"
#include "fakes/child_process.h"
#include "fakes/fake_server.h"
#include "fakes/game_mirror.h"
#include "fakes/test_env.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the publishing tool and the launcher as real processes and judges them by exit status,
// printed text and files on disk. The fixture makes two key pairs and trusts the first alone;
// publish() then builds and signs a site folder, and upload() puts it on the fake server, where
// the launcher fetches it. The `published` field links the two: after a first upload, a later
// publish() names the live manifest as its predecessor. One test compares snapshots of the game
// directory around each refusal, the other runs a table of tool commands and checks what they
// leave behind.
struct ToolRun {
    int status;
    std::string out, err;
};

ToolRun publish_tool(std::vector<std::string> args) {
    args.insert(args.begin(), fakes::built_program("torvane-publish"));
    fakes::ChildProcess tool(args);
    std::string out = tool.read_all_stdout(120s);
    std::string err = tool.read_all_stderr(10s);
    // A tool that gives no exit status within ten seconds counts as -1, which matches neither the
    // 0 nor the 1 that the tests expect.
    return {tool.wait(10s).value_or(-1), out, err};
}

// Every file under the game directory with its digest, and the installed-pack record.
std::map<std::string, std::string> game_state(const fs::path& root) {
    // Two snapshots are equal only when the same files hold the same bytes: an added or deleted
    // file changes the set of keys, a rewritten one changes its digest.
    std::map<std::string, std::string> state;
    for (const auto& e : fs::recursive_directory_iterator(game_dir(root))) {
        if (e.is_regular_file()) state[fs::relative(e.path(), root).string()] = sha1_hex(fakes::read_text(e.path()));
    }
    state["installed_pack.json"] = fakes::read_text(installed_pack_path(root));
    return state;
}

class PublishedPack : public ::testing::Test {
protected:
    void SetUp() override {
        // 1. Keys: the network's (pinned through the test build's variable) and a stranger's.
        ToolRun made = publish_tool({"keygen", (work / "keys").string(), "--no-passphrase"});
        ASSERT_EQ(made.status, 0) << made.err;
        // Everything after the marker is taken as the text of the key list. The marker with its
        // line break is 19 characters long, hence the offset, so a change in the tool's wording
        // must be followed here.
        std::string line = made.out.substr(made.out.find("trusted-keys.txt :\n") + 19);
        fakes::write_text(work / "trusted-keys.txt", line);
        home.env().set("TORVANE_TRUSTED_KEYS", (work / "trusted-keys.txt").string());
        // This key is not added to the trusted list, so it makes well-formed signatures that the
        // launcher does not accept.
        ASSERT_EQ(publish_tool({"keygen", (work / "stranger").string(), "--no-passphrase"}).status, 0);

        fakes::write_text(work / "pack/mods/alpha.jar", "alpha 1");
        fakes::write_text(work / "pack/mods/beta.jar", "beta 1");
        fakes::write_text(work / "pack/config/torvane.toml", "demo = true\n");
    }

    std::string base() const { return server.url() + "/mods"; }
    std::string manifest_url() const { return base() + "/torvane-pack.json"; }

    // 2. to 4.: build, review, sign. Returns the output folder.
    fs::path publish(const std::string& version, const std::string& key = "keys") {
        // The key is part of the folder name because 2.0.0 is built twice, and site-2.0.0-keys and
        // site-2.0.0-stranger must exist side by side.
        fs::path site = work / ("site-" + version + "-" + key);
        std::vector<std::string> args = {"pack",       (work / "pack").string(), "--name", "Torvane", "--version", version,
                                         "--base-url", base(),                   "--out",  site.string()};
        // Nothing is live before the first upload(), so version 1.0.0 has no predecessor to name.
        // Later builds read theirs from the server, so the manifest served at that moment decides
        // what they follow.
        if (!published.empty()) {
            args.insert(args.end(), {"--previous", manifest_url()});
        }
        ToolRun packed = publish_tool(args);
        EXPECT_EQ(packed.status, 0) << packed.err;
        if (!published.empty()) {
            ToolRun diff = publish_tool({"diff", manifest_url(), (site / "torvane-pack.json").string()});
            EXPECT_EQ(diff.status, 0) << diff.err;
            // Holds only if alpha.jar differs from the live version, so a caller must edit that
            // file between an upload and the next publish().
            EXPECT_NE(diff.out.find("~ mods/alpha.jar"), std::string::npos) << diff.out;
        }
        ToolRun signed_doc = publish_tool({"sign", (site / "torvane-pack.json").string(), "--key",
                                           (work / key / "torvane.key").string()});
        EXPECT_EQ(signed_doc.status, 0) << signed_doc.err;
        return site;
    }

    // 5. Upload: the files first, the manifest and its signature last.
    void upload(const fs::path& site, bool with_signature = true) {
        for (const auto& e : fs::recursive_directory_iterator(site / "files")) {
            if (e.is_regular_file()) {
                server.serve("/mods/" + fs::relative(e.path(), site).generic_string(), fakes::read_text(e.path()),
                             "application/octet-stream");
            }
        }
        server.serve("/mods/torvane-pack.json", fakes::read_text(site / "torvane-pack.json"));
        if (with_signature) {
            server.serve("/mods/torvane-pack.json.minisig", fakes::read_text(site / "torvane-pack.json.minisig"),
                         "text/plain");
        } else {
            // An earlier upload has left a signature at this address. Without the removal the
            // launcher would still find it, and the missing-signature case would test nothing.
            server.remove("/mods/torvane-pack.json.minisig");
        }
        published = site;
    }

    // Declared first because the mirror and the home below are built from it, and members are
    // constructed in declaration order.
    fakes::FakeServer server;
    fakes::GameMirror game{server};
    fakes::IsolatedHome home{server.url()};
    fakes::TempDir work;
    fs::path published;
};

TEST_F(PublishedPack, InstallsThenRefusesEveryTamperingWithNothingChanged) {
    fs::path v1 = publish("1.0.0");
    upload(v1);
    // 6. Verify the live site with the pinned keys (the variable stands for them here).
    ToolRun live = publish_tool({"verify", manifest_url()});
    ASSERT_EQ(live.status, 0) << live.out << live.err;
    EXPECT_NE(live.out.find("Fichiers : 3 vérifiés"), std::string::npos) << live.out;

    fakes::LauncherRun first = fakes::run_launcher();
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_EQ(fakes::read_text(mods_dir(home.data_root()) / "alpha.jar"), "alpha 1");
    const auto installed_v1 = game_state(home.data_root());

    // Version 2 changes one jar; each case spoils its publication in one way.
    fakes::write_text(work / "pack/mods/alpha.jar", "alpha 2");
    fs::path v2 = publish("2.0.0");
    // Both builds of 2.0.0 are made while version 1 is still live, so both name it as predecessor
    // and both show alpha.jar as changed.
    fs::path v2_stranger = publish("2.0.0", "stranger");
    const std::string alpha_v2 = [&] {
        for (const auto& e : fs::recursive_directory_iterator(v2 / "files")) {
            if (e.path().filename() == "alpha.jar") return "/mods/" + fs::relative(e.path(), v2).generic_string();
        }
        return std::string();
    }();
    struct Case {
        const char* what;
        std::function<void()> spoil;
        const char* refusal;
    };
    // Each case begins with a full upload() that overwrites the files and manifest of the case
    // before, so only its own damage is on the server. After the case without a signature, for
    // example, the next upload serves one again.
    const Case cases[] = {
        {"a replaced jar", [&] { upload(v2); server.serve(alpha_v2, "alpha evil", "application/octet-stream"); },
         "mods/alpha.jar"},
        {"a replaced manifest",
         [&] {
             upload(v2);
             std::string text = fakes::read_text(v2 / "torvane-pack.json");
             // The served text is edited after signing, so the signature still belongs to the
             // 2.0.0 text. The new version has the same five characters' length and the JSON stays
             // valid, so parsing is not what fails.
             text.replace(text.find("2.0.0"), 5, "2.0.1");
             server.serve("/mods/torvane-pack.json", text);
         },
         "signature invalide"},
        {"a missing signature", [&] { upload(v2, false); }, "signature absente"},
        {"another key", [&] { upload(v2_stranger); }, "clé inconnue"},
    };
    for (const Case& c : cases) {
        c.spoil();
        fakes::LauncherRun run = fakes::run_launcher();
        EXPECT_NE(run.status, 0) << c.what;
        EXPECT_NE((run.out + run.err).find(c.refusal), std::string::npos) << c.what << "\n" << run.out << run.err;
        EXPECT_EQ(game_state(home.data_root()), installed_v1) << c.what;
    }

    // Version 2 as published goes through; version 1 served again afterwards is refused.
    upload(v2);
    fakes::LauncherRun second = fakes::run_launcher();
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_EQ(fakes::read_text(mods_dir(home.data_root()) / "alpha.jar"), "alpha 2");
    const auto installed_v2 = game_state(home.data_root());
    // Version 1 carries a good signature from the trusted key, so the signature check cannot be
    // what stops it; the refusal has to come from its sequence.
    upload(v1);
    fakes::LauncherRun rollback = fakes::run_launcher();
    EXPECT_NE(rollback.status, 0);
    EXPECT_NE((rollback.out + rollback.err).find("séquence"), std::string::npos) << rollback.out << rollback.err;
    EXPECT_EQ(game_state(home.data_root()), installed_v2);
}

// What the tool refuses (or leaves out) because no launcher would take it, or because players
// would pay for it later: each case runs the tool as a maintainer would and looks at what it
// printed and what it left in the output folder.
TEST_F(PublishedPack, ToolRefusesWhatPlayersWouldPayFor) {
    const std::string key = (work / "keys" / "torvane.key").string();
    const std::string stranger_key = (work / "stranger" / "torvane.key").string();
    // A previous manifest with `sequence`, signed by `by` (none: unsigned).
    auto previous = [&](const std::string& name, uint64_t sequence, const std::string& by) {
        const fs::path file = work / name;
        fakes::write_text(file, dump_compact(Json{{"kind", "pack"}, {"name", "T"}, {"version", "0"}, {"sequence", sequence},
                                                   {"mods", Json::array()}}));
        if (!by.empty()) {
            EXPECT_EQ(publish_tool({"sign", file.string(), "--key", by}).status, 0);
        }
        return file.string();
    };
    auto folder = [&](const std::string& name, const std::vector<std::string>& files) {
        const fs::path dir = work / name;
        // Created even when the list is empty, which gives the empty pack a folder to point at.
        // Each file's text contains its path, so contents differ within a folder.
        fs::create_directories(dir);
        for (const std::string& f : files) fakes::write_text(dir / f, "content of " + f);
        return dir.string();
    };
    auto pack_args = [&](const std::string& dir, const std::string& out) {
        return std::vector<std::string>{"pack", dir, "--name", "T", "--version", "1", "--base-url", base(), "--out",
                                        (work / out).string()};
    };
    auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    // The temporary name that a run for site-clean would have used, under the pid of a dead
    // process. The last case fills it and then checks that it is gone.
    const fs::path leftover = fakes::temp_of_process(work / "site-clean", fakes::dead_pid());
    // args is a function so that a case makes its input files only when its turn comes. check runs
    // after the tool and does nothing unless the case supplies one.
    struct Case {
        const char* what;
        std::function<std::vector<std::string>()> args;
        int status;
        std::string err;  // a part of standard error
        std::function<void()> check = [] {};
    };
    // Order matters for the empty pack: both runs share site-empty, and the loop wants no output
    // folder after a refusal, so the refused run has to come before the accepted one.
    const std::vector<Case> cases = {
        {"hidden entries are left out, one named by --include-hidden is kept",
         [&] {
             // Two of the five files are dropped, .git/config for its hidden folder and .env for
             // its own name. config/.keep is hidden too but named by the option, so three remain.
             const std::string dir = folder("hidden", {"mods/a.jar", ".git/config", ".env", "config/.keep", "config/x.toml"});
             return with(pack_args(dir, "site-hidden"), {"--include-hidden", "config/.keep"});
         },
         0, "ignoré (caché) : .env",
         [&] {
             std::vector<std::string> paths;
             if (auto m = parse_json(fakes::read_text(work / "site-hidden" / "torvane-pack.json"))) {
                 for (const Json& e : (*m)["mods"]) paths.push_back(e["path"]);
             }
             EXPECT_EQ(paths, (std::vector<std::string>{"config/.keep", "config/x.toml", "mods/a.jar"}));
         }},
        {"a file over the launcher's cap",
         [&] {
             const std::string dir = folder("huge", {"mods/a.jar"});
             // Sparse: nothing is written until a copy is made.
             fakes::write_text(fs::path(dir) / "mods/huge.jar", "");
             // 600 MiB is 629145600 bytes, above the 536870912 (512 MiB) quoted in the expected
             // message.
             fs::resize_file(fs::path(dir) / "mods/huge.jar", 600ull << 20);
             return pack_args(dir, "site-huge");
         },
         1, "plus de 536870912 octets"},
        {"an empty pack without --allow-empty", [&] { return pack_args(folder("empty", {}), "site-empty"); }, 1,
         "--allow-empty"},
        {"an empty pack with --allow-empty", [&] { return with(pack_args(folder("empty", {}), "site-empty"), {"--allow-empty"}); },
         0, ""},
        {"an unsigned --previous",
         [&] { return with(pack_args(folder("p1", {"mods/a.jar"}), "site-p1"), {"--previous", previous("unsigned.json", 41, "")}); },
         1, "manifeste précédent refusé"},
        {"a --previous signed by another key",
         [&] {
             return with(pack_args(folder("p2", {"mods/a.jar"}), "site-p2"),
                         {"--previous", previous("stranger.json", 41, stranger_key)});
         },
         1, "signé par une clé inconnue"},
        {"a --previous at the highest sequence",
         [&] {
             // 2^53 - 1 is 9007199254740991, the figure in the expected message, so a manifest
             // that follows this one has no permitted number left.
             return with(pack_args(folder("p3", {"mods/a.jar"}), "site-p3"),
                         {"--previous", previous("limit.json", (uint64_t{1} << 53) - 1, key)});
         },
         1, "la plus haute permise (9007199254740991)"},
        {"an app manifest without digests",
         [&] {
             // The linux entry has an address and a program name but neither digest nor size. The
             // tool must stop before it writes a signature, hence the check for the .minisig file.
             fakes::write_text(work / "app.json", R"({"name":"Quillo","version":"1","sequence":3,)"
                                                  R"("bin":{"linux":{"url":"https://cdn.example/q.zip","exec":"q"}}})");
             return std::vector<std::string>{"sign", (work / "app.json").string(), "--key", key, "--kind", "app", "--id", "quillo"};
         },
         1, "n'a pas d'empreinte « sha256 » et de taille « size »",
         [&] { EXPECT_FALSE(fs::exists(work / "app.json.minisig")); }},
        {"a name in NFD", [&] { return pack_args(folder("nfd", {"mods/cafe\u0301.jar"}), "site-nfd"); }, 1, "NFC"},
        {"names that differ by Unicode case",
         [&] { return pack_args(folder("case", {"mods/\u00c9t\u00e9.jar", "mods/\u00e9t\u00e9.jar"}), "site-case"); }, 1,
         "ne diffèrent que par la casse"},
        {"an interrupted run, then a clean one",
         [&] {
             // Imitates a run that died while copying a file. The next run for the same output
             // folder must remove the whole temporary folder, not just this file.
             fakes::write_text(leftover / "files" / "incoming", std::string(1 << 20, 'x'));
             return pack_args(folder("clean", {"mods/a.jar"}), "site-clean");
         },
         0, "", [&] { EXPECT_FALSE(fs::exists(leftover)); }},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args();
        ToolRun run = publish_tool(args);
        EXPECT_EQ(run.status, c.status) << c.what << "\n" << run.out << run.err;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << c.what << "\n" << run.err;
        // A refused run must not leave an output folder that could be uploaded by mistake. The
        // sign case has no --out and skips this check.
        if (auto out = std::find(args.begin(), args.end(), "--out"); c.status != 0 && out != args.end()) {
            EXPECT_FALSE(fs::exists(*(out + 1))) << c.what;
        }
        c.check();
    }
}

}  // namespace
}  // namespace torvane
