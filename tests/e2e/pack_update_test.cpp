// A pack update killed (SIGKILL) at random moments, many times over: after each kill the game
// directory holds exactly the old pack, or an update whose renames had begun, which the next start
// finishes; never a mix of the two packs once the next start has run.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "core/data_root_lock.h"
#include "core/paths.h"
#include "fakes/child_process.h"
#include "fakes/fake_server.h"
#include "fakes/game_mirror.h"
#include "fakes/pack_mirror.h"
#include "fakes/test_env.h"
#include "modsync/pack_update.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using fakes::GameMirror;
using fakes::PackMirror;

// path under the game directory → content
using PackFiles = std::map<std::string, std::string>;

// Which of the two packs the game directory holds: "old", "new", or what is mixed.
std::string pack_state(const fs::path& game, const PackFiles& old_pack, const PackFiles& new_pack) {
    auto holds = [&](const PackFiles& pack, const PackFiles& other) {
        for (const auto& [path, content] : pack) {
            if (!fs::exists(game / path) || fakes::read_text(game / path) != content) return path;
        }
        // Nothing of the other pack that this one does not list.
        for (const auto& [path, content] : other) {
            if (!pack.contains(path) && fs::exists(game / path)) return path;
        }
        return std::string();
    };
    const std::string not_old = holds(old_pack, new_pack);
    if (not_old.empty()) return "old";
    const std::string not_new = holds(new_pack, old_pack);
    if (not_new.empty()) return "new";
    return "a mix (" + not_old + " not old, " + not_new + " not new)";
}

TEST(PackUpdate, KilledAtRandomMomentsNeverLeavesAMix) {
    const int trials = fakes::long_tests() ? 24 : 4;
    fakes::FakeServer server;
    GameMirror game(server, GameMirror::Options{.assets = 8});
    PackMirror pack(server, "Torvane Pack", "1");
    pack.add_sample_mods(12).add("mods/retired.jar", "retired").add("config/torvane.txt", "v=1");
    fakes::IsolatedHome home(server.url());
    const fs::path root = home.data_root();
    const fs::path game_path = game_dir(root);

    auto files_of = [&] {
        PackFiles files;
        for (const auto& f : pack.files()) files[f.path] = f.content;
        return files;
    };
    auto selftest = [&] {
        fakes::ChildProcess p({fakes::built_program("torvane-launcher"), "--selftest"});
        const std::string out = p.read_all_stdout(120s);
        return std::make_pair(p.wait(10s), out + p.read_all_stderr(10s));
    };
    auto [first, first_out] = selftest();
    ASSERT_EQ(first, 0) << first_out;
    const PackFiles old_pack = files_of();
    const fs::path snapshot = home.dir() / "snapshot";
    fs::copy(root, snapshot, fs::copy_options::recursive);

    // Every file changes, one goes, one comes; each file comes slowly, so that kills land among
    // the transfers as well as before and after them.
    pack.set_version("2").remove("mods/retired.jar").add("mods/added.jar", "added").add("config/torvane.txt", "v=2");
    for (const auto& f : std::vector(pack.files())) {
        if (f.path.starts_with("mods/mod-")) pack.add(f.path, f.content + " v2");
    }
    const PackFiles new_pack = files_of();
    for (const auto& f : pack.files()) server.serve_slow("/pack/" + f.path, f.content, 1, 25ms);

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> moment_ms(0, 800);
    int killed = 0, rolled_forward = 0;
    for (int trial = 0; trial < trials; ++trial) {
        fs::remove_all(root);
        fs::copy(snapshot, root, fs::copy_options::recursive);
        const int ms = moment_ms(random);
        {
            // Killed a random moment after the update's first file was asked for.
            const size_t before = pack.file_requests();
            fakes::ChildProcess p({fakes::built_program("torvane-launcher"), "--selftest"});
            for (int waited = 0; pack.file_requests() == before && waited < 20000; waited += 5)
                std::this_thread::sleep_for(5ms);
            ASSERT_GT(pack.file_requests(), before) << "the update never began";
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            ::kill(p.pid(), SIGKILL);
            killed += p.wait(10s) == -SIGKILL;
        }
        const std::string after_kill = pack_state(game_path, old_pack, new_pack);
        const bool committing = fs::exists(pack_update_journal_path(root)) &&
                                fakes::read_text(pack_update_journal_path(root)).find("\"commit\"") != std::string::npos;
        if (!committing) {
            EXPECT_TRUE(after_kill == "old" || after_kill == "new")
                << "trial " << trial << " killed " << ms << " ms into the update: " << after_kill;
        }
        // What the next start does first, under the data-root lock.
        {
            auto lock = DataRootLock::acquire(root);
            ASSERT_TRUE(lock);
            ASSERT_TRUE(finish_interrupted_pack_update(root));
        }
        const std::string after_next = pack_state(game_path, old_pack, new_pack);
        EXPECT_TRUE(after_next == "old" || after_next == "new")
            << "trial " << trial << " killed " << ms << " ms into the update: " << after_next;
        if (committing) {
            ++rolled_forward;
            EXPECT_EQ(after_next, "new") << "trial " << trial;
        }
        EXPECT_FALSE(fs::exists(pack_update_journal_path(root)));
    }
    EXPECT_GT(killed, 0);

    // The run after the last kill completes the update and leaves nothing behind.
    auto [last, last_out] = selftest();
    ASSERT_EQ(last, 0) << last_out;
    EXPECT_EQ(pack_state(game_path, old_pack, new_pack), "new");
    EXPECT_FALSE(fakes::has_temp_files(root));
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        EXPECT_FALSE(it->path().filename().string().ends_with(".torvane-staged")) << it->path();
    std::cout << "[ pack     ] " << trials << " trials, " << killed << " killed, " << rolled_forward
              << " inside the renames\n";
}

}  // namespace
}  // namespace torvane
