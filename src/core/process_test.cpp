#include "core/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "fakes/test_env.h"

namespace torvane {
namespace {

using fakes::read_text;
using fakes::TempDir;

// Starts a process and waits for it at once, so none outlives the test.
Result<ExitStatus> run(const std::string& program, const std::vector<std::string>& args, SpawnOptions options = {}) {
    auto process = spawn_process(program, args, options);
    if (!process) return process.error();
    return process->wait();
}

TEST(Process, ArgumentsReachTheProgramUnchangedInItsDirectory) {
    TempDir tmp;
    fs::create_directories(tmp / "work");
    // No shell between us and the program: quotes, spaces and $ are plain bytes.
    const std::vector<std::string> args = {"-c", "pwd > out; printf '%s\\n' \"$@\" >> out; exit 3", "sh",
                                           "two words", "$HOME", "'q'", ""};
    auto status = run("/bin/sh", args, {tmp / "work", false});
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(status->code, 3);
    EXPECT_FALSE(status->success());
    EXPECT_EQ(read_text(tmp / "work" / "out"), (tmp / "work").string() + "\ntwo words\n$HOME\n'q'\n\n");
}

TEST(Process, ExitStatusesAndSignals) {
    auto ok = run("sh", {"-c", "exit 0"});  // a bare name is looked up in PATH
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->success());
    auto killed = run("/bin/sh", {"-c", "kill -TERM $$"});
    ASSERT_TRUE(killed);
    EXPECT_FALSE(killed->code);
    EXPECT_EQ(killed->signal, SIGTERM);
}

TEST(Process, StartFailuresCarryTheSystemDescription) {
    TempDir tmp;
    auto missing = spawn_process((tmp / "no-java").string(), {"-version"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

    fakes::write_text(tmp / "not-exec", "#!/bin/sh\n");
    auto denied = spawn_process((tmp / "not-exec").string(), {});
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message, "Permission denied (os error 13)");

    auto bad_dir = spawn_process("/bin/sh", {"-c", "exit 0"}, {tmp / "missing-dir", false});
    ASSERT_FALSE(bad_dir);
    EXPECT_EQ(bad_dir.error().message, "No such file or directory (os error 2)");
}

TEST(Process, RelativeProgramIsTakenFromOurDirectoryNotTheChilds) {
    TempDir tmp;
    fs::create_directories(tmp / "bin");
    fs::create_directories(tmp / "work");
    fakes::write_text(tmp / "bin" / "tool", "#!/bin/sh\necho ran > marker\n");
    fs::permissions(tmp / "bin" / "tool", fs::perms::owner_all);
    const fs::path before = fs::current_path();
    fs::current_path(tmp.path());
    auto status = run("bin/tool", {}, {tmp / "work", false});
    fs::current_path(before);
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_TRUE(status->success());
    EXPECT_EQ(read_text(tmp / "work" / "marker"), "ran\n");
}

}  // namespace
}  // namespace torvane
