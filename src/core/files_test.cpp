#include "core/files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/data_root_lock.h"
#include "core/sha1.h"
#include "fakes/test_env.h"

#include <atomic>
#include <thread>
#include <vector>

namespace torvane {
namespace {

TEST(AtomicWrite, ReplacesWholeAndLeavesNoTemporary) {
    fakes::TempDir tmp;
    fs::path p = tmp / "config.json";
    ASSERT_TRUE(write_file_atomic(p, "old"));
    ASSERT_TRUE(write_file_atomic(p, "new content", {.flush = true, .mode = 0600}));
    EXPECT_EQ(fakes::read_text(p), "new content");
    struct stat st{};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(tmp.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(AtomicWrite, FailureLeavesThePreviousFile) {
    fakes::TempDir tmp;
    fs::path p = tmp / "config.json";
    ASSERT_TRUE(write_file_atomic(p, "old"));
    // The target is a directory now: the rename fails, the temporary goes away.
    fs::path dir = tmp / "dir";
    fs::create_directories(dir / "inner");
    EXPECT_FALSE(write_file_atomic(dir, "x"));
    EXPECT_FALSE(write_file_atomic(tmp / "missing" / "f", "x"));
    EXPECT_EQ(fakes::read_text(p), "old");
    for (auto& e : fs::recursive_directory_iterator(tmp.path())) EXPECT_FALSE(is_temp_name(e.path().filename().string()));
}

TEST(TempFiles, StaleOnesAreRemoved) {
    fakes::TempDir tmp;
    fs::create_directories(tmp / "a/b");
    fs::path stale = temp_path_for(tmp / "a/b/file.jar");
    fakes::write_text(stale, "half");
    fakes::write_text(tmp / "a/b/file.jar", "whole");
    remove_stale_temps(tmp.path());
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(tmp / "a/b/file.jar"));
}

// Temporaries carry their writer's pid: a sweep removes what a writer that is gone left (files
// and directories alike) and never what a live one is writing, in this process or another.
TEST(TempFiles, SweepRemovesWhatGoneWritersLeftAndSparesLiveOnes) {
    fakes::TempDir tmp;
    const int gone = fakes::dead_pid();
    const int alive = static_cast<int>(::getppid());  // the test runner
    struct Case {
        const char* what;
        fs::path path;
        bool dir;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"file of a process that is gone", fakes::temp_of_process(tmp / "a/b/file.jar", gone), false, false},
        {"directory of a process that is gone", fakes::temp_of_process(tmp / "runtime", gone), true, false},
        {"file of an older launcher (no pid)", tmp / "a/.x.jar.torvane-part-0123456789ab", false, false},
        {"file of this process that nothing writes", temp_path_for(tmp / "c/x.json"), false, false},
        {"file of a live process", fakes::temp_of_process(tmp / "a/live.jar", alive), false, true},
        {"directory of a live process", fakes::temp_of_process(tmp / "apps/quillo", alive), true, true},
        {"a file that is no temporary", tmp / "a/b/file.jar", false, true},
    };
    for (const Case& c : cases) {
        fs::create_directories(c.dir ? c.path : c.path.parent_path());
        fakes::write_text(c.dir ? c.path / "bin/java" : c.path, "half");
    }
    // A file this process is writing right now.
    fs::create_directories(tmp / "game/config");
    auto held = TempFile::create(tmp / "game/config/options.txt");
    ASSERT_TRUE(held) << held.error().chain();
    ASSERT_TRUE(held->write("abc", 3));

    remove_stale_temps(tmp.path());
    for (const Case& c : cases) EXPECT_EQ(fs::exists(c.path), c.kept) << c.what;
    EXPECT_TRUE(held->commit()) << "the file being written was swept";
    EXPECT_EQ(fakes::read_text(tmp / "game/config/options.txt"), "abc");
}

// Each run that takes the data-root lock sweeps the whole root, wherever the launcher writes
// temporaries, sparing those of live processes.
TEST(TempFiles, TakingTheDataRootLockSweepsTheWholeRoot) {
    fakes::TempDir tmp;
    const fs::path root = tmp / "root";
    const auto stale = fakes::plant_temporaries(root, fakes::dead_pid());
    const auto live = fakes::plant_temporaries(root, static_cast<int>(::getppid()));
    { auto lock = DataRootLock::acquire(root); ASSERT_TRUE(lock) << lock.error().chain(); }
    for (const fs::path& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
    for (const fs::path& p : live) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST(Sha1, KnownDigests) {
    EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    fakes::TempDir tmp;
    fakes::write_text(tmp / "f", "abc");
    EXPECT_EQ(*sha1_file(tmp / "f"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_TRUE(digest_equal("A9993E", "a9993e"));
    EXPECT_FALSE(digest_equal("a9993e", "a9993e0"));
}

TEST(DataRootLock, SecondHolderWaits) {
    fakes::TempDir tmp;
    std::atomic<int> inside{0}, max_inside{0};
    auto work = [&] {
        auto lock = DataRootLock::acquire(tmp.path());
        ASSERT_TRUE(lock);
        int now = ++inside;
        max_inside = std::max(max_inside.load(), now);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        --inside;
    };
    std::thread a(work), b(work), c(work);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(max_inside.load(), 1);
}

}  // namespace
}  // namespace torvane

namespace torvane {
namespace {

TEST(DataRootLock, TheHolderMayNestAndOtherProcessesWait) {
    fakes::TempDir tmp;
    auto outer = DataRootLock::acquire(tmp.path());
    ASSERT_TRUE(outer);
    {
        auto inner = DataRootLock::acquire(tmp.path());  // same thread: no deadlock
        ASSERT_TRUE(inner);
    }
    // Another process cannot take the file lock while we hold it.
    pid_t child = fork();
    if (child == 0) {
        int fd = ::open((tmp.path() / ".lock").c_str(), O_RDWR);
        _exit(::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

}  // namespace
}  // namespace torvane
