#include "core/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fakes/test_env.h"

namespace torvane {
namespace {

TEST(DataRoot, FollowsThePlatformRule) {
    fakes::ScopedEnv env;
    env.set("HOME", "/home/p").set("XDG_DATA_HOME", "/xdg");
    EXPECT_EQ(data_root(Platform::linux()), "/xdg/TorvaneLauncher");
    EXPECT_EQ(data_root(Platform::macos()), "/home/p/Library/Application Support/TorvaneLauncher");
    env.unset("XDG_DATA_HOME");
    EXPECT_EQ(data_root(Platform::linux()), "/home/p/.local/share/TorvaneLauncher");
    env.unset("HOME");
    EXPECT_EQ(data_root(Platform::linux()), ".");
    EXPECT_EQ(data_root(Platform::macos()), ".");
}

TEST(EnsureDirs, CreatesTheSevenDirectoriesAndIsIdempotent) {
    fakes::TempDir tmp;
    fs::path root = tmp / "r" / "TorvaneLauncher";
    ASSERT_TRUE(ensure_dirs(root));
    for (auto p : {root, game_dir(root), mods_dir(root), versions_dir(root), libraries_dir(root), assets_dir(root),
                   natives_dir(root)}) {
        EXPECT_TRUE(fs::is_directory(p)) << p;
    }
    ASSERT_TRUE(ensure_dirs(root));
    EXPECT_EQ(client_jar_path(root), root / "game/versions/26.1.2/26.1.2.jar");
}

TEST(EnsureDirs, StopsAtTheFirstFailure) {
    fakes::TempDir tmp;
    fakes::write_text(tmp / "file", "x");
    auto r = ensure_dirs(tmp / "file" / "root");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("Not a directory"), std::string::npos) << r.error().message;
}

TEST(ConfinedPath, RefusesEverythingThatClimbsOut) {
    struct Case {
        const char* path;
        bool ok;
    } cases[] = {{"mods/a.jar", true}, {"a", true},     {"../x", false},      {"mods/../../x", false},
                 {"/etc/x", false},    {"", false},     {"mods//a.jar", false}, {"./a", false},
                 {"a/", false},        {"a/..", false}, {"..", false}};
    for (const auto& c : cases) EXPECT_EQ(is_confined_relative_path(c.path), c.ok) << c.path;
}

}  // namespace
}  // namespace torvane
