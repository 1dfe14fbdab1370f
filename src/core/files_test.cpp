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
