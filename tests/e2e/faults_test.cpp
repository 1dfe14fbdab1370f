// Network faults during the self-check's installation and pack synchronisation: every broken
// transfer ends the run with one clear error line, leaves no file at its final path that is not
// the verified one, and the next run (the fault gone) completes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/paths.h"
#include "core/platform.h"
#include "fakes/child_process.h"
#include "fakes/fake_server.h"
#include "fakes/game_mirror.h"
#include "fakes/pack_mirror.h"
#include "fakes/test_env.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using fakes::GameMirror;
using fakes::PackMirror;

struct Run {
    std::string out, err;
    std::optional<int> status;
};

Run selftest() {
    fakes::ChildProcess p({fakes::built_program("torvane-launcher"), "--selftest"});
    Run run;
    run.out = p.read_all_stdout(180s);
    run.err = p.read_all_stderr(10s);
    run.status = p.wait(10s);
    return run;
}

// Every file of the game and the pack that stands at its final path holds exactly the published
// content; temporary files are listed in `temps`.
void expect_only_verified_files(const fs::path& game, const GameMirror& mirror, const PackMirror& pack,
                                const std::string& what, std::vector<std::string>* temps = nullptr) {
    std::map<std::string, const std::string*> expected;
    for (const auto& f : mirror.files()) expected[f.relative] = &f.content;
    for (const auto& f : pack.files()) expected[f.path] = &f.content;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(game, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        const std::string name = it->path().filename().string();
        if (is_temp_name(name)) {
            if (temps) temps->push_back(it->path().string());
            continue;
        }
        const std::string relative = it->path().lexically_relative(game).generic_string();
        auto found = expected.find(relative);
        if (found == expected.end()) continue;  // documents, natives, server list
        EXPECT_EQ(fakes::read_text(it->path()) == *found->second, true) << what << ": " << relative << " is not the published file";
    }
}

// One transfer of a file, broken in one way.
struct Fault {
    const char* name;
    // Replaces the route of `url_path` on `server`; `content` is the right body.
    std::function<void(fakes::FakeServer&, const std::string& url_path, const std::string& content)> apply;
};

const std::vector<Fault>& faults() {
    static const std::vector<Fault> list = {
        {"connection dropped mid-body",
         [](fakes::FakeServer& s, const std::string& p, const std::string& c) { s.serve_truncated(p, c.substr(0, c.size() / 2), c.size()); }},
        {"body shorter than announced",
         [](fakes::FakeServer& s, const std::string& p, const std::string& c) { s.serve_truncated(p, c.substr(0, c.size() - 1), c.size()); }},
        {"500", [](fakes::FakeServer& s, const std::string& p, const std::string&) { s.serve(p, "boom", "text/plain", 500); }},
        {"503", [](fakes::FakeServer& s, const std::string& p, const std::string&) { s.serve(p, "busy", "text/plain", 503); }},
        {"wrong digest",
         [](fakes::FakeServer& s, const std::string& p, const std::string& c) { s.serve(p, c + "x", "application/octet-stream"); }},
        // The server answers, then sends nothing for longer than the stall limit (2 s here).
        {"stalled server",
         [](fakes::FakeServer& s, const std::string& p, const std::string& c) { s.serve_slow(p, c, c.size(), 6s); }},
    };
    return list;
}

std::string path_of(const std::string& url, const fakes::FakeServer& server) { return url.substr(server.url().size()); }

TEST(Faults, EveryBrokenTransferFailsCleanlyAndTheNextRunCompletes) {
    // Which file of which operation is broken: the client jar, a vanilla library and an asset
    // object (installation), and a mod (pack synchronisation).
    enum class Target { Client, Library, Asset, Mod };
    const std::pair<Target, const char*> targets[] = {
        {Target::Client, "ERREUR INSTALL: "},
        {Target::Library, "ERREUR INSTALL: "},
        {Target::Asset, "ERREUR INSTALL: "},
        {Target::Mod, "ERREUR MODSYNC: "},
    };
    size_t injected = 0;
    for (const auto& [target, prefix] : targets) {
        for (const Fault& fault : faults()) {
            fakes::FakeServer server;
            GameMirror game(server);
            PackMirror pack(server);
            pack.add_sample_mods(3);
            fakes::IsolatedHome home(server.url());
            home.env().set("TORVANE_STALL_SECONDS", "2");

            std::string url_path, content, relative;
            bool game_file = target != Target::Mod;
            if (game_file) {
                const GameMirror::File* chosen = nullptr;
                for (const auto* f : game.installed_files(Platform::host().os_name)) {
                    bool match = (target == Target::Client && f->origin == GameMirror::Origin::Client) ||
                                 (target == Target::Library && f->origin == GameMirror::Origin::Library) ||
                                 (target == Target::Asset && f->origin == GameMirror::Origin::Asset);
                    if (match) chosen = f;  // the last one of its kind
                }
                ASSERT_NE(chosen, nullptr);
                relative = chosen->relative;
                url_path = chosen->url_path;
                content = chosen->content;
            } else {
                relative = "mods/mod-002.jar";
                url_path = path_of(pack.file_url(relative), server);
                for (const auto& f : pack.files())
                    if (f.path == relative) content = f.content;
            }
            const std::string what = relative + " / " + fault.name;
            fault.apply(server, url_path, content);
            ++injected;

            Run failed = selftest();
            EXPECT_EQ(failed.status, 1) << what << "\n" << failed.out << failed.err;
            EXPECT_TRUE(failed.err.starts_with(prefix)) << what << ": " << failed.err;
            EXPECT_EQ(std::count(failed.err.begin(), failed.err.end(), '\n'), 1) << what << ": " << failed.err;
            EXPECT_EQ(failed.out.find("SELFTEST OK"), std::string::npos) << what;
            EXPECT_FALSE(fs::exists(game_dir(home.data_root()) / relative)) << what;
            expect_only_verified_files(game_dir(home.data_root()), game, pack, what);

            // The fault gone (the mirrors publish every file again), the next run completes.
            if (game_file) {
                game.set_fault(relative, GameMirror::Fault::None);
            } else {
                pack.set_fault(relative, PackMirror::Fault::None);
            }
            Run again = selftest();
            EXPECT_EQ(again.status, 0) << what << ": " << again.err;
            EXPECT_EQ(fakes::read_text(game_dir(home.data_root()) / relative), content) << what;
            std::vector<std::string> temps;
            expect_only_verified_files(game_dir(home.data_root()), game, pack, what, &temps);
            EXPECT_TRUE(temps.empty()) << what << ": " << temps.front();
        }
    }
    EXPECT_EQ(injected, 4 * faults().size());
}

// A trickle is slow but alive: the stall limit must not end it.
TEST(Faults, ATrickleCompletes) {
    fakes::FakeServer server;
    GameMirror game(server);
    PackMirror pack(server);
    pack.add_sample_mods(2);
    fakes::IsolatedHome home(server.url());
    home.env().set("TORVANE_STALL_SECONDS", "2");
    const auto& jar = game.file(GameMirror::CLIENT_JAR);
    server.serve_slow(jar.url_path, jar.content, 512, 100ms);
    const auto& mod = pack.files().front();
    server.serve_slow(path_of(pack.file_url(mod.path), server), mod.content, 16, 50ms);
    Run run = selftest();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(fakes::read_text(client_jar_path(home.data_root())), jar.content);
    EXPECT_EQ(fakes::read_text(game_dir(home.data_root()) / mod.path), mod.content);
}

}  // namespace
}  // namespace torvane
