#include "core/process_output.h"

#include <gtest/gtest.h>

#include <thread>

#include "fakes/test_env.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

// Both streams, in the order written, and far more than a pipe holds: the program is never held
// up by its output, and the file ends with its last line.
TEST(ProcessOutput, KeepsBothStreamsWithoutHoldingTheProgram) {
    fakes::TempDir tmp;
    const std::string script =
        "echo out; echo err >&2; read line && echo \"stdin: $line\"; "
        "i=0; while [ $i -lt 20000 ]; do echo \"line $i of a long output that fills the pipe\"; i=$((i+1)); done; "
        "echo last >&2";
    auto started = spawn_with_output("/bin/sh", {"-c", script}, {}, tmp / "logs");
    ASSERT_TRUE(started) << started.error().message;
    auto status = started->process.wait();
    ASSERT_TRUE(status && status->success());
    ASSERT_TRUE(started->output);
    ASSERT_TRUE(started->output->wait_drained(60s));
    const std::string text = fakes::read_text(started->output->path());
    EXPECT_TRUE(text.starts_with("out\nerr\nline 0 of")) << text.substr(0, 40);  // stdin reads nothing
    EXPECT_TRUE(text.ends_with("line 19999 of a long output that fills the pipe\nlast\n"));
    EXPECT_EQ(started->output->path().parent_path(), tmp / "logs");
    EXPECT_TRUE(started->output->path().filename().string().starts_with("launcher-"));
}

// Past its bound a file keeps its end, behind a line that says the start was dropped.
TEST(ProcessOutput, ABoundedFileKeepsTheEnd) {
    fakes::TempDir tmp;
    auto output = ProcessOutput::create(tmp.path(), 64 * 1024);
    ASSERT_TRUE(output) << output.error().message;
    auto process = spawn_process(
        "/bin/sh", {"-c", "i=0; while [ $i -lt 10000 ]; do echo \"line $i\"; i=$((i+1)); done"},
        {.cwd = {}, .quiet = false, .output_fd = output->child_fd()});
    output->close_child_fd();
    ASSERT_TRUE(process);
    ASSERT_TRUE(process->wait());
    ASSERT_TRUE(output->wait_drained(60s));
    const std::string text = fakes::read_text(output->path());
    EXPECT_LE(text.size(), 64u * 1024);
    EXPECT_TRUE(text.starts_with("[… début de la sortie retiré")) << text.substr(0, 60);
    EXPECT_TRUE(text.ends_with("line 9998\nline 9999\n"));
    EXPECT_FALSE(fakes::has_temp_files(tmp.path()));
}

// The folder keeps the ten newest kept files, and nothing else of it is touched.
TEST(ProcessOutput, KeepsTheTenNewestFiles) {
    fakes::TempDir tmp;
    const fs::path logs = tmp / "logs";
    fs::create_directories(logs);
    for (int i = 0; i < 12; ++i) {
        const fs::path old = logs / ("launcher-2026-01-" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "-000000.log");
        fakes::write_text(old, "old");
        fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(100 - i));
    }
    fakes::write_text(logs / "latest.log", "the game's own");
    auto output = ProcessOutput::create(logs);
    ASSERT_TRUE(output);
    output->close_child_fd();
    ASSERT_TRUE(output->wait_drained(60s));
    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(logs)) kept.push_back(e.path().filename().string());
    std::sort(kept.begin(), kept.end());
    ASSERT_EQ(kept.size(), 11u);
    EXPECT_EQ(kept[0], "latest.log");
    EXPECT_EQ(kept[1], "launcher-2026-01-03-000000.log");  // 00, 01 and 02 went
    EXPECT_TRUE(fs::exists(output->path()));
}

TEST(ProcessOutput, ReadFileTailStartsAtALine) {
    fakes::TempDir tmp;
    fakes::write_text(tmp / "f", "first line\nsecond\nthird\n");
    EXPECT_EQ(read_file_tail(tmp / "f", 12), "third\n");
    EXPECT_EQ(read_file_tail(tmp / "f", 100), "first line\nsecond\nthird\n");
    EXPECT_EQ(read_file_tail(tmp / "missing", 100), "");
}

}  // namespace
}  // namespace torvane
