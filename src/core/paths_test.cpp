/*
 * Checks the path rules against a changed environment, real directories in temporary folders and a
 * table of relative paths. The directory tests call ensure_dirs and look at both the result and
 * the error text, because that text is what tells the player what is wrong. One of them also takes
 * the data root lock, to hold its message to the same wording.
 */
#include "core/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <vector>

#include "core/data_root_lock.h"
#include "fakes/test_env.h"

namespace torvane {
namespace {

TEST(DataRoot, FollowsThePlatformRule) {
    fakes::ScopedEnv env;
    // With both variables set, the Linux preset must prefer XDG_DATA_HOME and the macOS preset
    // must ignore it.
    env.set("HOME", "/home/p").set("XDG_DATA_HOME", "/xdg");
    EXPECT_EQ(data_root(Platform::linux()), "/xdg/TorvaneLauncher");
    EXPECT_EQ(data_root(Platform::macos()), "/home/p/Library/Application Support/TorvaneLauncher");
    env.unset("XDG_DATA_HOME");
    EXPECT_EQ(data_root(Platform::linux()), "/home/p/.local/share/TorvaneLauncher");
    // With no home left, the result is "." itself, without "TorvaneLauncher" appended.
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
    // A regular file as parent makes the system answer "Not a directory" instead of "File exists",
    // so the search for a dangling link is not reached and the system's text comes through.
    fakes::write_text(tmp / "file", "x");
    auto r = ensure_dirs(tmp / "file" / "root");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("Not a directory"), std::string::npos) << r.error().message;
}

// The system only says "File exists" when a directory is to be made where a symbolic link
// to nothing stands; the text names the link.
TEST(EnsureDirs, NamesWhatStandsInTheWay) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& box, const fs::path& root)> setup;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"root a dangling symbolic link", [](const fs::path& box, const fs::path& root) { fs::create_directory_symlink(box / "gone", root); },
         ", which does not exist"},
        {"parent a dangling symbolic link",
         [](const fs::path& box, const fs::path& root) { fs::create_directory_symlink(box / "gone", root.parent_path()); },
         ", which does not exist"},
    };
    for (const Case& c : cases) {
        fakes::TempDir tmp;
        const fs::path root = tmp / "data" / "TorvaneLauncher";
        fs::create_directories(root.parent_path());
        // The link has to take the place of "data", which was just created and is still empty, so
        // it is removed first. The case is recognised by the start of its `what` text, so
        // rewording that text changes the setup.
        if (std::string(c.what).starts_with("parent")) fs::remove(root.parent_path());
        c.setup(tmp.path(), root);
        auto made = ensure_dirs(root);
        ASSERT_FALSE(made) << c.what;
        EXPECT_NE(made.error().message.find(c.says), std::string::npos) << c.what << ": " << made.error().message;
        EXPECT_EQ(made.error().message.find("File exists"), std::string::npos) << c.what << ": " << made.error().message;
        // The lock creates the root too: the same text.
        auto lock = DataRootLock::acquire(root);
        ASSERT_FALSE(lock) << c.what;
        // The failed ensure_dirs leaves the link in place, so the lock meets the same obstacle and
        // the whole messages can be compared.
        EXPECT_EQ(lock.error().message, made.error().message) << c.what;
    }
}

TEST(ConfinedPath, RefusesEverythingThatClimbsOut) {
    // "a/.." would stay inside the base but is refused too: components are judged one by one and
    // ".." is not resolved.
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
