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

#include <signal.h>

#include <atomic>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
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
        {"file of an older launcher (no pid) in mods", tmp / "game/mods/.x.jar.torvane-part-0123456789ab", false, false},
        {"file of an older launcher (no pid) in the root", tmp / ".auth.json.torvane-part-89abcdef0123", false, false},
        {"the older form in a folder older launchers never wrote in",
         tmp / "game/saves/w/.level.dat.torvane-part-0123456789ab", false, true},
        {"a player's backup of that look", tmp / "game/saves/w/.region.torvane-part-backup", false, true},
        {"a player's backup of that look in mods", tmp / "game/mods/.x.jar.torvane-part-old", false, true},
        {"a player's file with a pid-like part", tmp / "game/saves/.r.torvane-part-1-backup", false, true},
        {"file of a process that is gone in saves", fakes::temp_of_process(tmp / "game/saves/w/r.mca", gone), false,
         false},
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
    // And one whose temporary lies in another folder (a download into a folder made only with it).
    auto held_in = TempFile::create_in(tmp / "game", tmp / "game/resourcepacks/pack.zip");
    ASSERT_TRUE(held_in) << held_in.error().chain();
    ASSERT_TRUE(held_in->write("zip", 3));

    remove_stale_temps(tmp.path());
    for (const Case& c : cases) EXPECT_EQ(fs::exists(c.path), c.kept) << c.what;
    EXPECT_TRUE(held->commit()) << "the file being written was swept";
    EXPECT_EQ(fakes::read_text(tmp / "game/config/options.txt"), "abc");
    fs::create_directories(tmp / "game/resourcepacks");
    EXPECT_TRUE(held_in->commit()) << "the download being written was swept";
    EXPECT_EQ(fakes::read_text(tmp / "game/resourcepacks/pack.zip"), "zip");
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

// A forked helper, killed and reaped by pid when the test leaves early.
struct Child {
    pid_t pid = -1;
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Its exit code, or -1 if it did not exit normally.
    int wait() {
        int status = 0;
        pid_t waited = ::waitpid(std::exchange(pid, -1), &status, 0);
        return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// True once a process waits for the advisory lock on `file` (a blocked request on its inode in
// /proc/locks); false if none did within `limit`.
bool someone_waits_for(const fs::path& file, std::chrono::seconds limit) {
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) return false;
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        std::istringstream locks(fakes::read_text("/proc/locks"));
        for (std::string line; std::getline(locks, line);) {
            if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(DataRootLock, TheHolderMayNestAndOtherProcessesWait) {
    fakes::TempDir tmp;
    const fs::path lock_file = tmp / ".lock";
    {
        std::optional<DataRootLock> outer;
        {
            auto held = DataRootLock::acquire(tmp.path());
            ASSERT_TRUE(held);
            outer.emplace(std::move(*held));
        }
        {
            auto inner = DataRootLock::acquire(tmp.path());  // same thread: no deadlock
            ASSERT_TRUE(inner);
        }
        // Another process finds the lock taken, waits, and gets it once we let go.
        Child child;
        child.pid = fork();
        if (child.pid == 0) {
            // The inherited descriptors would keep our lock alive in the child: close them.
            ::close_range(3, ~0U, 0);
            int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) _exit(2);
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) _exit(3);
            _exit(::flock(fd, LOCK_EX) == 0 ? 0 : 4);
        }
        EXPECT_TRUE(someone_waits_for(lock_file, std::chrono::seconds(30)));
        outer.reset();
        EXPECT_EQ(child.wait(), 0) << "2: no lock file, 3: not held, 4: never got it";
    }

    // The other way round: while another process holds it, acquire waits, then gets it.
    int to_child[2], from_child[2];
    ASSERT_EQ(::pipe2(to_child, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_child, O_CLOEXEC), 0);
    Child child;
    child.pid = fork();
    if (child.pid == 0) {
        int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(2);
        char c = 'h';  // holding
        if (::write(from_child[1], &c, 1) != 1 || ::read(to_child[0], &c, 1) != 1) _exit(3);
        c = 'x';  // releasing: written before the lock goes with the process
        _exit(::write(from_child[1], &c, 1) == 1 ? 0 : 3);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    char c = 0;
    ASSERT_EQ(::read(from_child[0], &c, 1), 1);
    ASSERT_EQ(::fcntl(from_child[0], F_SETFL, O_NONBLOCK), 0);
    char seen_when_acquired = 0;
    std::thread acquirer([&] {
        auto lock = DataRootLock::acquire(tmp.path());
        if (lock && ::read(from_child[0], &seen_when_acquired, 1) != 1) seen_when_acquired = '-';
    });
    EXPECT_TRUE(someone_waits_for(lock_file, std::chrono::seconds(30)));
    c = 'r';
    EXPECT_EQ(::write(to_child[1], &c, 1), 1);
    acquirer.join();
    EXPECT_EQ(seen_when_acquired, 'x') << "acquired while the other process held the lock";
    EXPECT_EQ(child.wait(), 0);
    ::close(to_child[1]);
    ::close(from_child[0]);
}

}  // namespace
}  // namespace torvane
