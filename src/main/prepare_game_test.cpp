// The installation and the pack in one batch, against the fake game mirror and pack host.
#include "main/prepare_game.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/game_mirror.h"
#include "fakes/pack_mirror.h"
#include "fakes/test_env.h"
#include "core/data_root_lock.h"
#include "install/test_support.h"

namespace torvane {
namespace {

// Every service of the game and of the pack at one address.
Endpoints all_at(const std::string& url) {
    Endpoints endpoints = Endpoints::defaults();
    for (std::string* e : {&endpoints.mojang_meta, &endpoints.assets, &endpoints.fabric_meta, &endpoints.fabric_maven,
                           &endpoints.content})
        *e = url;
    return endpoints;
}

using fakes::GameMirror;
using fakes::PackMirror;

// Every progress report, of both phases, and where the installation ended, in order.
class Recording : public EventSink {
public:
    void emit(std::string_view event, const Json& payload) override {
        if (event != "progress") return;
        add(payload.at("phase").get<std::string>() + " " + std::to_string(payload.at("done").get<uint64_t>()) + "/" +
            std::to_string(payload.at("total").get<uint64_t>()) + " " + payload.at("label").get<std::string>());
    }
    void add(std::string line) {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(std::move(line));
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// What a player or the page can see of one run.
struct Observed {
    std::vector<std::string> reports;
    std::string error;                         // the whole chain, empty on success
    std::map<std::string, std::string> files;  // regular files under the game directory → content
    std::vector<std::string> tree;             // every entry under the game directory
};

enum class Run { OneCallThenTheOther, OneBatch };

// The pack alone, once the installation is complete: the manifest asked for only now, then every
// file's step in a batch of its own.
Result<void> sync_pack(const HttpClient& client, const Endpoints& endpoints, const fs::path& root, EventSink& events) {
    DataRootLock lock = TRY(DataRootLock::acquire(root));
    PackSync pack(root, events, fetch_pack_for_sync(client, endpoints, root, {}), {});
    TRY_VOID(run_download_batch(client, {pack.manifest_step()}, 1));
    TRY_VOID(run_download_batch(client, {pack.file_steps()}, pack.max_transfers()));
    TRY_VOID(pack.finish());
    return ok();
}

struct Faults {
    std::vector<std::pair<std::string, GameMirror::Fault>> game;
    std::vector<std::pair<std::string, PackMirror::Fault>> pack;
    bool manifest_gone = false;
};

Observed prepare_with(Run run, const Faults& faults) {
    fakes::ScopedEnv env;
    // The one-call-then-the-other run is also one transfer at a time: the reference.
    env.set("TORVANE_MAX_TRANSFERS", run == Run::OneBatch ? "16" : "1");
    fakes::FakeServer server;
    GameMirror::Options options;
    options.assets = 160;
    GameMirror game(server, options);
    PackMirror pack(server);
    pack.add_sample_mods(40).add("config/torvane/settings.txt", "volume=3");
    for (const auto& [relative, fault] : faults.game) game.set_fault(relative, fault);
    for (const auto& [path, fault] : faults.pack) pack.set_fault(path, fault);
    if (faults.manifest_gone) server.serve(PackMirror::MANIFEST_PATH, "gone", "text/plain", 404);

    const Endpoints endpoints = all_at(server.url());
    fakes::TempDir dir;
    const fs::path root = dir.path() / "root";
    HttpClient client = *HttpClient::create();
    Recording events;

    Result<void> outcome = ok();
    if (run == Run::OneBatch) {
        auto prepared = prepare_game(client, endpoints, Platform::linux(), root, events, {},
                                     [&](const InstallResult&) { events.add("installed"); });
        if (!prepared) outcome = prepared.error();
    } else {
        auto installed = testing::install(client, endpoints, Platform::linux(), root, events);
        if (!installed) {
            outcome = installed.error();
        } else {
            events.add("installed");
            outcome = sync_pack(client, endpoints, root, events);
        }
    }

    Observed o;
    if (!outcome) {
        o.error = outcome.error().chain();
        for (size_t at; (at = o.error.find(server.url())) != std::string::npos;)
            o.error.replace(at, server.url().size(), "<server>");
    }
    o.reports = events.lines();
    const fs::path game_dir = root / "game";
    o.tree = testing::tree(game_dir);
    for (const std::string& p : o.tree)
        if (fs::is_regular_file(game_dir / p)) o.files[p] = fakes::read_text(game_dir / p);
    EXPECT_FALSE(testing::has_temp_files(root));
    return o;
}

TEST(PrepareGame, OneBatchReportsFailsAndLeavesFilesAsTheInstallationThenThePack) {
    using GameFault = GameMirror::Fault;
    using PackFault = PackMirror::Fault;
    const std::string lwjgl = "libraries/org/lwjgl/lwjgl/3.4.1/lwjgl-3.4.1.jar";
    const std::string loader = "libraries/net/fabricmc/fabric-loader/0.19.3/fabric-loader-0.19.3.jar";
    struct Case {
        const char* what;
        Faults faults;
        std::string error_start;
    } cases[] = {
        {"complete", {}, ""},
        // The pack's files come in the same batch as the game's: a failure of the game's keeps
        // every pack file out, a failure of the pack's comes after the whole game.
        {"a vanilla library and a pack file fail", {{{lwjgl, GameFault::CutBody}}, {{"mods/mod-003.jar", PackFault::NotFound}}},
         "error sending request for url (<server>/" + lwjgl + "): transfer closed with "},
        {"a Fabric library fails", {{{loader, GameFault::NotFound}}, {}}, "lib fabric net.fabricmc:fabric-loader:0.19.3: HTTP"},
        {"a pack file fails", {{}, {{"mods/mod-020.jar", PackFault::WrongDigest}, {"mods/mod-030.jar", PackFault::NotFound}}},
         "hash invalide pour mods/mod-020.jar (fichier corrompu)"},
        // The manifest comes first but its failure is told where the pack begins.
        {"the pack manifest is gone", {{}, {}, true}, "HTTP status client error (404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Observed one = prepare_with(Run::OneCallThenTheOther, c.faults);
        Observed batch = prepare_with(Run::OneBatch, c.faults);
        EXPECT_EQ(one.error.substr(0, c.error_start.size()), c.error_start) << one.error;
        EXPECT_EQ(one.error.empty(), c.error_start.empty()) << one.error;
        EXPECT_EQ(batch.error, one.error);
        EXPECT_EQ(batch.reports, one.reports);
        EXPECT_EQ(batch.files, one.files) << "the same files, complete, and none after the failing entry";
        EXPECT_EQ(batch.tree, one.tree) << "no folder made for a file that was not put in place";
    }
}

// Two plays of different entries at once over one data root take turns: both succeed, and every
// file is fetched once (the second found what the first wrote).
TEST(PrepareGame, ConcurrentPreparationsOverOneDataRootTakeTurns) {
    fakes::FakeServer server;
    GameMirror game(server);
    PackMirror pack(server);
    pack.add_sample_mods(8).add("config/torvane/settings.txt", "volume=3");
    const Endpoints endpoints = all_at(server.url());
    fakes::TempDir dir;
    const fs::path root = dir.path() / "root";
    HttpClient client = *HttpClient::create();
    Recording events[2];
    Result<PreparedGame> results[2] = {Error("not run"), Error("not run")};
    {
        std::jthread a([&] { results[0] = prepare_game(client, endpoints, Platform::linux(), root, events[0]); });
        std::jthread b([&] { results[1] = prepare_game(client, endpoints, Platform::linux(), root, events[1]); });
    }
    for (auto& r : results) ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(results[0]->install.classpath, results[1]->install.classpath);
    EXPECT_EQ(game.file_requests(), game.installed_files(Platform::linux().os_name).size());
    EXPECT_EQ(pack.file_requests(), pack.files().size());
    EXPECT_EQ(server.count(GameMirror::MANIFEST_PATH), 2u);
    EXPECT_FALSE(testing::has_temp_files(root));
}

}  // namespace
}  // namespace torvane
