/*
 * Tests how a Java executable is found, probed and, when none works, downloaded and unpacked.
 * Small shell scripts take the place of java in most cases, and a local fake server answers the
 * runtime API, so requests can be counted. Each test that calls ensure_java goes through Fixture,
 * which ties together the server, a temporary home, the client and the recorded events. Repeated
 * calls on one Fixture act as successive plays on the same data root.
 */
#include "java/java_runtime.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "fakes/app_mirror.h"
#include "fakes/fake_server.h"
#include "fakes/java_runtime.h"
#include "fakes/test_env.h"

namespace torvane {
namespace {

using fakes::FakeServer;
using fakes::TempDir;

// Keeps the payloads in the order they arrive and expects each event to be named "progress". The
// lock is needed because two threads emit into one recorder in TwoPlaysAtOnceDownloadOnce.
class RecordingEvents : public EventSink {
  public:
    void emit(std::string_view event, const Json& payload) override {
        std::lock_guard lock(m_mutex);
        EXPECT_EQ(event, "progress");
        m_events.push_back(payload);
    }
    std::vector<Json> events() const {
        // Returns a copy, so the caller can walk it without holding the lock.
        std::lock_guard lock(m_mutex);
        return m_events;
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<Json> m_events;
};

const Platform PLATFORM = Platform::linux();
// Reads PLATFORM, so it must stay below it: constants in one source file are initialized in order
// of definition.
const std::string API_PATH = fakes::java_runtime_api_path("linux", PLATFORM.java_arch);

// Writes a script that ignores its arguments, so java_works sees just `exit_code`: 0 passes for a
// working java, 1 for a broken one. Missing parent directories are created.
void write_script(const fs::path& path, int exit_code, fs::perms perms = fs::perms(0755)) {
    fs::create_directories(path.parent_path());
    fakes::write_text(path, "#!/bin/sh\nexit " + std::to_string(exit_code) + "\n");
    fs::permissions(path, perms);
}

// The order of the members matters: `root` is built from `home`, and `endpoints` asks `server` for
// its address, so both sources must be declared first.
struct Fixture {
    FakeServer server;
    TempDir home;
    fs::path root = home / "root";
    HttpClient client = *HttpClient::create();
    RecordingEvents events;
    Endpoints endpoints = [this] {
        Endpoints e = Endpoints::defaults();
        // Only this address is redirected, as it is the one java_runtime_url builds on.
        e.adoptium = server.url();
        return e;
    }();

    Result<std::string> ensure(const std::optional<std::string>& java_path = std::nullopt) {
        return ensure_java(java_path, client, events, root, PLATFORM, endpoints);
    }
};

TEST(JavaRuntime, DownloadAddress) {
    Endpoints e = Endpoints::defaults();
    e.adoptium = "https://api.example";
    EXPECT_EQ(java_runtime_url(e, Platform::macos()),
              "https://api.example/v3/binary/latest/25/ga/mac/x64/jre/hotspot/normal/eclipse");
}

TEST(JavaRuntime, FindJavaFollowsTheDepthAndBinRules) {
    struct Case {
        std::vector<std::string> files;  // relative to the runtime directory
        std::string expected;            // "" for none
    };
    // The directory searched has depth 0. In the second case "bin" has depth 4 and is still
    // listed; in the third it has depth 5 and is not. In the last case the directory named java is
    // entered like any other, but the file inside has the wrong name and parent.
    const std::vector<Case> cases = {
        {{"bin/java"}, "bin/java"},
        {{"a/Contents/Home/bin/java"}, "a/Contents/Home/bin/java"},  // five levels down
        {{"a/b/c/d/bin/java"}, ""},                                  // six
        {{"jdk/java", "jdk/sbin/java", "jdk/bin/javac"}, ""},        // "java" outside "bin"
        {{"jdk/bin/java/not-a-file"}, ""},                           // a directory named java
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files.front());
        TempDir dir;
        for (const auto& f : c.files) write_script(dir / f, 0);
        auto found = find_java(dir.path());
        if (c.expected.empty()) {
            EXPECT_FALSE(found) << *found;
        } else {
            ASSERT_TRUE(found);
            EXPECT_EQ(*found, dir / c.expected);
        }
    }

    // Symbolic links to directories are followed, within the same depth limit.
    TempDir dir;
    write_script(dir / "elsewhere" / "bin" / "java", 0);
    fs::create_directories(dir / "rt" / "x" / "y");
    // The link counts as one level: from "rt", x is 1, y 2, jdk 3 and bin 4, the deepest directory
    // still listed. The target lies outside "rt", so it can be reached only through the link.
    fs::create_directory_symlink(dir / "elsewhere", dir / "rt" / "x" / "y" / "jdk");
    EXPECT_EQ(find_java(dir / "rt"), dir / "rt" / "x" / "y" / "jdk" / "bin" / "java");
    EXPECT_FALSE(find_java(dir / "missing"));
}

TEST(JavaRuntime, WorkingJavaIsUsedWithoutRequestOrEvent) {
    Fixture f;
    // The body is no archive, so a download made by mistake would fail as well as show up in the
    // request list.
    fakes::serve_java_runtime(f.server, "not used", "linux", PLATFORM.java_arch);

    // The configured executable, unchanged.
    write_script(f.home / "my java" / "java", 0);
    // The space in the directory name checks that the path reaches the process as a single piece.
    const std::string configured = (f.home / "my java" / "java").string();
    auto mine = f.ensure(configured);
    ASSERT_TRUE(mine) << mine.error().message;
    EXPECT_EQ(*mine, configured);

    // A configured path that is missing or fails falls back to the runtime directory, here with a
    // java five levels down.
    const fs::path unpacked = runtime_dir(f.root) / "jdk-25" / "Contents" / "Home" / "bin" / "java";
    write_script(unpacked, 0);
    write_script(f.home / "broken" / "java", 1);
    // Three ways to have no usable configured java: none given, a path that does not exist, and a
    // script that exits with 1.
    for (const std::optional<std::string>& path :
         {std::optional<std::string>(), std::optional<std::string>((f.home / "none").string()),
          std::optional<std::string>((f.home / "broken" / "java").string())}) {
        auto reused = f.ensure(path);
        ASSERT_TRUE(reused) << reused.error().message;
        EXPECT_EQ(*reused, unpacked.string());
    }
    // Covers the configured call and the three fallbacks together, since they share one Fixture.
    EXPECT_TRUE(f.server.requests().empty());
    EXPECT_TRUE(f.events.events().empty());
}

TEST(JavaRuntime, DownloadsUnpacksAndProbesARealRuntime) {
    Fixture f;
    const std::string archive = fakes::read_text(fakes::packed_system_runtime());
    fakes::serve_java_runtime(f.server, archive, "linux", PLATFORM.java_arch);
    // A runtime that no longer starts is downloaded again over the directory.
    write_script(runtime_dir(f.root) / "jdk-test-jre" / "bin" / "java", 1);

    auto java = f.ensure();
    ASSERT_TRUE(java) << java.error().message;
    EXPECT_EQ(*java, (runtime_dir(f.root) / "jdk-test-jre" / "bin" / "java").string());
    EXPECT_TRUE(java_works(*java));
    EXPECT_EQ(f.server.count(API_PATH), 1u);

    const auto events = f.events.events();
    // At least three: the opening event with zeros, one or more for received chunks, and the
    // closing one for the installation.
    ASSERT_GE(events.size(), 3u);
    const uint64_t size = archive.size();
    EXPECT_EQ(events.front(),
              (Json{{"done", 0}, {"label", "Téléchargement de Java 25…"}, {"phase", "java"}, {"total", 0}}));
    EXPECT_EQ(events.back(),
              (Json{{"done", size}, {"label", "Installation de Java…"}, {"phase", "java"}, {"total", size}}));
    uint64_t last = 0;
    // Skips the first and last events, checked above. `done` must grow strictly from one chunk to
    // the next and end at the archive's full size, so the installation is announced only after the
    // last byte.
    for (size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i]["label"], "Téléchargement de Java 25…");
        EXPECT_EQ(events[i]["total"], size);
        EXPECT_GT(events[i]["done"].get<uint64_t>(), last);
        last = events[i]["done"].get<uint64_t>();
    }
    EXPECT_EQ(last, size);

    // Nothing of the download is left beside the runtime; the next play reuses it.
    for (const auto& entry : fs::directory_iterator(f.root)) {
        // "java-runtime" is the start of the archive name that ensure_java passes to
        // download_to_temp.
        EXPECT_FALSE(entry.path().filename().string().find("java-runtime") != std::string::npos) << entry.path();
    }
    // The count stays at 1 because this call finds the unpacked java and returns before any
    // download.
    ASSERT_TRUE(f.ensure());
    EXPECT_EQ(f.server.count(API_PATH), 1u);
}

TEST(JavaRuntime, WithoutContentLengthEventsCarryTotalZero) {
    Fixture f;
    // Packed without its execute bit: the launcher sets rwxr-xr-x itself.
    fakes::serve_java_runtime(
        f.server, fakes::make_tar_gz({fakes::ArchiveMember::file("jre/bin/java", "#!/bin/sh\nexit 0\n", 0644)}),
        "linux", PLATFORM.java_arch, true);
    auto java = f.ensure();
    ASSERT_TRUE(java) << java.error().message;
    // The archive gives 0644, with which the probe could not start the script, so the mode has to
    // be set before probing.
    EXPECT_EQ(fs::status(*java).permissions(), fs::perms(0755));
    const auto events = f.events.events();
    ASSERT_GE(events.size(), 3u);
    // With no announced length the total falls back to 0, and the installation event reuses it for
    // `done`: it reports 0 of 0 although bytes were received.
    for (const auto& e : events) EXPECT_EQ(e["total"], 0) << e.dump();
    EXPECT_EQ(events.back(), (Json{{"done", 0}, {"label", "Installation de Java…"}, {"phase", "java"}, {"total", 0}}));
}

TEST(JavaRuntime, BadDownloadsFailWithTheirText) {
    struct Case {
        const char* what;
        std::string body;
        int status;
        std::string expected;  // exact, or a part for texts of the HTTP client and the unpacker
        bool exact;
    };
    // The cases fail at different stages: the search for bin/java, the probe, the unpacking (not
    // gzip, escaping entry) and the HTTP answer. The first archive does hold files named java, but
    // under "lib" and "jre", which the search passes over.
    const std::vector<Case> cases = {
        {"no bin/java",
         fakes::make_tar_gz({fakes::ArchiveMember::file("jre/lib/java", "x", 0755),
                             fakes::ArchiveMember::file("jre/java", "#!/bin/sh\n", 0755)}),
         200, "Java téléchargé mais binaire introuvable", true},
        {"java that fails",
         fakes::make_tar_gz({fakes::ArchiveMember::file("jre/bin/java", "#!/bin/sh\nexit 1\n", 0755)}), 200,
         "Java téléchargé mais non exécutable", true},
        {"not gzip", "<html>maintenance</html>", 200, "archive", false},
        {"escaping entry",
         fakes::make_tar_gz({fakes::ArchiveMember::file("../../escaped", "x"),
                             fakes::ArchiveMember::file("jre/bin/java", "#!/bin/sh\n", 0755)}),
         200, "../../escaped", false},
        {"HTTP 404", "gone", 404, "404", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new Fixture for each case, so no runtime directory or route carries over from the one
        // before.
        Fixture f;
        f.server.serve(API_PATH, c.body, "application/gzip", c.status);
        auto r = f.ensure();
        ASSERT_FALSE(r);
        if (c.exact) {
            EXPECT_EQ(r.error().message, c.expected);
        } else {
            EXPECT_NE(r.error().message.find(c.expected), std::string::npos) << r.error().message;
        }
        // Checked in every case, though a single archive names such an entry: nothing may be
        // written at either place.
        EXPECT_FALSE(fs::exists(f.home / "escaped"));
        EXPECT_FALSE(fs::exists(f.root / "escaped"));
    }
}

TEST(JavaRuntime, TwoPlaysAtOnceDownloadOnce) {
    Fixture f;
    std::string archive = fakes::make_tar_gz({fakes::ArchiveMember::file("jre/bin/java", "#!/bin/sh\nexit 0\n", 0755)});
    // Sent slowly so that the second play has time to arrive while the first still holds the
    // data-root lock.
    f.server.serve_slow(API_PATH, archive, 16, std::chrono::milliseconds(5));
    // Placeholder errors that the threads overwrite. Each thread writes its own result, and both
    // are read only after the joins.
    Result<std::string> first = Error(""), second = Error("");
    std::thread a([&] { first = f.ensure(); });
    std::thread b([&] { second = f.ensure(); });
    a.join();
    b.join();
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(second) << second.error().message;
    // Whichever play gets the lock second searches the runtime directory again and finds what the
    // first installed, hence the same path and a single request.
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(f.server.count(API_PATH), 1u);
}

}  // namespace
}  // namespace torvane
