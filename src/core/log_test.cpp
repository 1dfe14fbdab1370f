#include "core/log.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "fakes/test_env.h"

namespace torvane {
namespace {

std::vector<std::string> lines_of(const fs::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(fakes::read_text(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The text of a line after its time and pid.
std::string text_of(const std::string& line) {
    static const std::regex head(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \d+ )");
    std::smatch m;
    if (!std::regex_search(line, m, head)) return "<no time and pid: " + line + ">";
    return m.suffix();
}

TEST(Log, EveryAddressLosesItsQueryFragmentAndUserInfo) {
    struct Case {
        const char* text;
        const char* logged;
    } cases[] = {
        {"GET https://login.example/oauth20_desktop.srf?code=M.C5_abc&state=1 302",
         "GET https://login.example/oauth20_desktop.srf 302"},
        {"error sending request for url (https://h.example/p?x=1): timed out",
         "error sending request for url (https://h.example/p): timed out"},
        {"https://user:secret@h.example:8080/a/b#frag", "https://h.example:8080/a/b"},
        {"http://127.0.0.1:9?only=query and http://b.example/y#f, done", "http://127.0.0.1:9 and http://b.example/y done"},
        {"\"https://h.example/x?t=1\"", "\"https://h.example/x\""},
        {"no address here ?a=b #c", "no address here ?a=b #c"},
        {"://not-an-address?x=1", "://not-an-address?x=1"},
        {"plain https://h.example/path stays", "plain https://h.example/path stays"},
    };
    for (const Case& c : cases) EXPECT_EQ(scrub_addresses(c.text), c.logged) << c.text;
}

TEST(Log, WritesStampedScrubbedOneLineEntriesOwnerOnly) {
    fakes::TempDir dir;
    const Log log = Log::open(dir / "logs");
    ASSERT_TRUE(log.writes());
    log.write("command play failed (12 ms): first\nsecond\tthird");
    log.error("selftest failed at INSTALL", Error("lib fabric x", Error("error sending request for url (http://h/a?code=s3cret)")));
    log.write(std::string(20000, 'x'));

    const fs::path path = dir / "logs" / "launcher.log";
    std::vector<std::string> lines = lines_of(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(text_of(lines[0]), "command play failed (12 ms): first second third");
    EXPECT_NE(lines[0].find(" " + std::to_string(::getpid()) + " "), std::string::npos);
    EXPECT_EQ(text_of(lines[1]),
              "selftest failed at INSTALL: lib fabric x: error sending request for url (http://h/a)");
    EXPECT_LE(lines[2].size(), 8u * 1024);
    EXPECT_TRUE(lines[2].ends_with("xxx…"));

    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Log, FolderFollowsThePlatformPreset) {
    fakes::TempDir home;
    const std::string h = home.path().string();
    struct Case {
        Platform platform;
        std::optional<std::string> home;
        std::optional<std::string> state;
        std::string dir;
    } cases[] = {
        {Platform::linux(), h, "/var/state", "/var/state/TorvaneLauncher"},
        {Platform::linux(), h, std::nullopt, h + "/.local/state/TorvaneLauncher"},
        {Platform::linux(), h, "relative/state", h + "/.local/state/TorvaneLauncher"},
        {Platform::macos(), h, "/var/state", h + "/Library/Logs/TorvaneLauncher"},
        {Platform::linux(), std::nullopt, std::nullopt, ""},
        {Platform::macos(), "", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        fakes::ScopedEnv env;
        c.home ? env.set("HOME", *c.home) : env.unset("HOME");
        c.state ? env.set("XDG_STATE_HOME", *c.state) : env.unset("XDG_STATE_HOME");
        EXPECT_EQ(log_dir(c.platform).string(), c.dir) << c.platform.os_name << " " << c.home.value_or("-") << " "
                                                       << c.state.value_or("-");
    }
}

// 5 MiB of numbered lines: the current file and three older ones remain, none past 1 MiB, and they
// hold the newest lines in order without a gap.
TEST(Log, RotationKeepsTheCurrentFileAndThreeOlderOnes) {
    fakes::TempDir dir;
    const Log log = Log::open(dir.path());
    const std::string filler(1000, '.');
    const int total = 5 * 1024;
    for (int i = 0; i < total; ++i) log.write("line " + std::to_string(i) + " " + filler);

    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"launcher.log", "launcher.log.1", "launcher.log.2", "launcher.log.3"}));

    std::vector<int> numbers;
    for (const char* name : {"launcher.log.3", "launcher.log.2", "launcher.log.1", "launcher.log"}) {
        EXPECT_LE(fs::file_size(dir / name), LOG_ROTATE_BYTES) << name;
        if (std::string(name) != "launcher.log") {
            EXPECT_GT(fs::file_size(dir / name), LOG_ROTATE_BYTES / 2) << name;
        }
        for (const std::string& line : lines_of(dir / name)) numbers.push_back(std::stoi(text_of(line).substr(5)));
    }
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.back(), total - 1);
    for (size_t i = 1; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << i;
}

// Three processes of four threads each write long lines at once, with and without rotation: every
// line arrives whole, and without rotation every line arrives.
TEST(Log, ConcurrentWritersNeverMixWithinALine) {
    constexpr int processes = 3, threads = 4, lines_each = 300;
    const std::string payload(3000, '#');
    for (uint64_t rotate_bytes : {LOG_ROTATE_BYTES * 64, uint64_t{256} * 1024}) {
        fakes::TempDir dir;
        std::vector<pid_t> children;
        for (int p = 0; p < processes; ++p) {
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                {
                    const Log log = Log::open(dir.path(), rotate_bytes);
                    std::vector<std::thread> writers;
                    for (int t = 0; t < threads; ++t) {
                        writers.emplace_back([&, t] {
                            for (int i = 0; i < lines_each; ++i) {
                                // Half the writers' lines are held and written several at once.
                                const std::string text = "w" + std::to_string(p) + "." + std::to_string(t) + " " +
                                                         std::to_string(i) + " " + payload + " end";
                                if (t % 2 == 0) {
                                    log.write(text);
                                } else {
                                    log.note(text);
                                }
                            }
                        });
                    }
                    for (auto& w : writers) w.join();
                }
                ::_exit(0);
            }
            children.push_back(pid);
        }
        for (pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }

        static const std::regex whole(R"(^w(\d)\.(\d) (\d+) #{3000} end$)");
        std::map<std::string, int> per_writer;
        size_t files = 0;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            ++files;
            for (const std::string& line : lines_of(e.path())) {
                std::smatch m;
                const std::string text = text_of(line);
                ASSERT_TRUE(std::regex_match(text, m, whole)) << e.path() << ": " << line.substr(0, 200);
                ++per_writer[m[1].str() + "." + m[2].str()];
            }
        }
        EXPECT_LE(files, 4u);
        if (rotate_bytes > LOG_ROTATE_BYTES) {
            EXPECT_EQ(files, 1u);
            ASSERT_EQ(per_writer.size(), size_t{processes * threads});
            for (const auto& [writer, count] : per_writer) EXPECT_EQ(count, lines_each) << writer;
        }
    }
}

// Noted lines (one per transfer) may wait in memory, but never past the next ordinary or error
// line, the end of the log or of the process; a forked child neither writes its parent's waiting
// lines again nor stamps its own with its parent's pid.
TEST(Log, NotedLinesReachTheFileInOrderByTheNextLineAndByExit) {
    fakes::TempDir dir;
    const fs::path path = dir / "launcher.log";
    pid_t child = -1;
    {
        const Log log = Log::open(dir.path());
        log.note("http GET a 200");
        log.note("http GET b 200");
        log.error("play failed", Error("boom"));
        log.note("http GET c 200");
        log.write("plain");
        log.note("held by the parent");
        child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Ends with exit() while its log is still open.
            auto* kept = new Log(Log::open(dir.path()));
            kept->note("noted by the child");
            std::exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::vector<std::string> texts;
    std::string child_line;
    for (const std::string& line : lines_of(path)) {
        texts.push_back(text_of(line));
        if (texts.back() == "noted by the child") child_line = line;
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"http GET a 200", "http GET b 200", "play failed: boom", "http GET c 200",
                                               "plain", "noted by the child", "held by the parent"}));
    EXPECT_NE(child_line.find(" " + std::to_string(child) + " "), std::string::npos) << child_line;
}

// A noted line waits for no further call: with nothing else logged (a long transfer running), it
// reaches the file about a second after it was noted, while the log stays open.
TEST(Log, ANotedLineReachesTheFileWithNothingElseLogged) {
    fakes::TempDir dir;
    const Log log = Log::open(dir.path());
    log.note("http GET https://h.example/small 200 12 B 3 ms");
    std::vector<std::string> lines;
    for (int i = 0; i < 100 && lines.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        lines = lines_of(dir / "launcher.log");
    }
    ASSERT_EQ(lines.size(), 1u) << "the noted line was still held 10 s later";
    EXPECT_EQ(text_of(lines[0]), "http GET https://h.example/small 200 12 B 3 ms");
}

// A log that cannot be written writes nothing and costs nothing else: no folder possible, a
// directory or a FIFO where the file goes (which must not block), a full disk.
TEST(Log, UnwritableLogIsSilentlyOff) {
    fakes::TempDir dir;
    fakes::write_text(dir / "file", "x");
    fs::create_directories(dir / "dir-in-place" / "launcher.log");
    fs::create_directories(dir / "fifo");
    ASSERT_EQ(::mkfifo((dir / "fifo" / "launcher.log").c_str(), 0600), 0);
    fs::create_directories(dir / "full");
    fs::create_symlink("/dev/full", dir / "full" / "launcher.log");
    // A link in the log's place to another file of the player: that file is never written.
    fakes::write_text(dir / "notes.txt", "mine");
    fs::create_directories(dir / "link");
    fs::create_symlink(dir / "notes.txt", dir / "link" / "launcher.log");

    for (const fs::path& folder :
         {dir / "file" / "logs", dir / "dir-in-place", dir / "fifo", dir / "link", fs::path()}) {
        const Log log = Log::open(folder);
        EXPECT_FALSE(log.writes()) << folder;
        log.write("nothing");
    }
    const Log full = Log::open(dir / "full");
    for (int i = 0; i < 10; ++i) full.write("lost " + std::to_string(i));
    EXPECT_EQ(fakes::read_text(dir / "file"), "x");
    EXPECT_EQ(fakes::read_text(dir / "notes.txt"), "mine");
}

// An existing log readable by others is owner-only again once opened.
TEST(Log, OpeningMakesAnExistingLogOwnerOnly) {
    fakes::TempDir dir;
    fakes::write_text(dir / "launcher.log", "older line\n");
    ASSERT_EQ(::chmod((dir / "launcher.log").c_str(), 0644), 0);
    const Log log = Log::open(dir.path());
    ASSERT_TRUE(log.writes());
    struct stat st{};
    ASSERT_EQ(::stat((dir / "launcher.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A log that cannot rotate (here its older names are taken by folders that cannot be replaced)
// stops at twice the rotation size, and writes again once a rotation succeeds.
TEST(Log, ALogThatCannotRotateStopsGrowing) {
    fakes::TempDir dir;
    constexpr uint64_t rotate = 64 * 1024;
    for (int i = 1; i <= LOG_OLD_FILES; ++i) {
        fakes::write_text(dir / ("launcher.log." + std::to_string(i)) / "taken", "x");
    }
    const Log log = Log::open(dir.path(), rotate);
    const std::string filler(1000, '.');
    for (int i = 0; i < 1000; ++i) log.write("stuck " + std::to_string(i) + " " + filler);
    EXPECT_LE(fs::file_size(dir / "launcher.log"), 2 * rotate);

    for (int i = 1; i <= LOG_OLD_FILES; ++i) fs::remove_all(dir / ("launcher.log." + std::to_string(i)));
    log.write("rotated again");
    std::vector<std::string> lines = lines_of(dir / "launcher.log");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(text_of(lines.back()), "rotated again");
    EXPECT_TRUE(fs::is_regular_file(dir / "launcher.log.1"));
}

// Characters that would garble or disguise a line: ASCII and C1 controls, the Unicode line and
// paragraph separators (line breaks to some viewers), bidirectional overrides and isolates. Other text, accents and symbols included, stays as it is.
TEST(Log, ControlAndBidiCharactersBecomeSpaces) {
    struct Case {
        const char* text;
        const char* logged;
    } cases[] = {
        {"a\x1b[31mb", "a [31mb"},
        {"next\u0085line \u009b31m", "next line  31m"},
        {"file \u202etxt.exe\u202c end", "file  txt.exe  end"},
        {"\u202a\u202b\u202d \u2066\u2067\u2068\u2069", "        "},
        {"one\u2028two\u2029three", "one two three"},
        {"déjà … ✓ \u2065\u206a \u2027\u202f", "déjà … ✓ \u2065\u206a \u2027\u202f"},
    };
    for (const Case& c : cases) {
        fakes::TempDir dir;
        Log::open(dir.path()).write(c.text);
        std::vector<std::string> lines = lines_of(dir / "launcher.log");
        ASSERT_EQ(lines.size(), 1u) << c.text;
        EXPECT_EQ(text_of(lines[0]), c.logged) << c.text;
    }
}

}  // namespace
}  // namespace torvane
