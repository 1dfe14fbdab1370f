/*
 * Checks both directions of the settings file: a file that cannot be used gives the defaults, and
 * a save either replaces the whole text or leaves the old one. Each test works in its own
 * temporary directory; the last one also lowers a limit of the test process and has to put it
 * back.
 */
#include "main/config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "core/files.h"
#include "fakes/test_env.h"

namespace torvane {
namespace {

TEST(LoadConfig, DefaultsForEveryBadFile) {
    fakes::TempDir tmp;
    struct Case {
        const char* text;  // nullptr: no file
        uint32_t ram;
        bool java_null;
    } cases[] = {
        {nullptr, 4096, true},
        {R"({"ram_mb":8192})", 8192, true},
        {R"({"ram_mb":"8192","server":"x"})", 4096, true},
        {"not json", 4096, true},
        {R"({"ram_mb":1,"ram_mb":2})", 4096, true},
        {R"({"ram_mb":-1})", 4096, true},
        {R"({"ram_mb":1.5})", 4096, true},
        {R"({"ram_mb":4294967296})", 4096, true},
        {R"({"ram_mb":2048,"java_path":"/j","colour":"red"})", 2048, false},
        {"[]", 4096, true},
    };
    for (const auto& c : cases) {
        // The rows share one directory, so each has to start without the file the row before left.
        fs::remove(config_path(tmp.path()));
        if (c.text) fakes::write_text(config_path(tmp.path()), c.text);
        Config config = load_config(tmp.path());
        EXPECT_EQ(config.ram_mb, c.ram) << (c.text ? c.text : "(none)");
        EXPECT_EQ(!config.java_path.has_value(), c.java_null) << (c.text ? c.text : "(none)");
        // One bad key discards the others too: with "ram_mb" given as text, the valid server "x"
        // is dropped as well.
        if (c.java_null) {
            EXPECT_EQ(config.server, DEFAULT_SERVER);
        }
    }
}

TEST(SaveConfig, ExactPrettyBytesAndRoundTrip) {
    fakes::TempDir tmp;
    fs::path root = tmp / "TorvaneLauncher";
    // The root does not exist yet, so this also checks that saving creates it.
    ASSERT_TRUE(save_config(root, Config{6144, std::nullopt, "mirel"}));
    EXPECT_EQ(fakes::read_text(config_path(root)), "{\n  \"ram_mb\": 6144,\n  \"java_path\": null,\n  \"server\": \"mirel\"\n}");
    // An empty path is a value, not null, and has to come back as one.
    ASSERT_TRUE(save_config(root, Config{2048, "", "é"}));
    Config back = load_config(root);
    EXPECT_EQ(back.ram_mb, 2048u);
    EXPECT_EQ(back.java_path, std::optional<std::string>(""));
    EXPECT_EQ(back.server, "é");
    EXPECT_TRUE(fs::is_directory(natives_dir(root)));
}

TEST(SaveConfig, FailedWriteKeepsThePreviousFile) {
    fakes::TempDir tmp;
    ASSERT_TRUE(save_config(tmp.path(), Config{8192, "/j", "vexo"}));
    const std::string before = fakes::read_text(config_path(tmp.path()));
    // A file-size limit below the new text makes the write itself fail, for root as for anyone;
    // a write in place would already have cut the previous file.
    const Config longer{2048, std::string(4096, 'j'), "mirel"};
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = before.size();
    // By default SIGXFSZ ends the process; ignored, it lets the write return EFBIG, the error 27
    // expected below.
    sighandler_t previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = save_config(tmp.path(), longer);
    // Restored before the assertions: ASSERT_FALSE returns from the test, which would leave the
    // limit on whatever runs next.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "write " + config_path(tmp.path()).string() + ": File too large (os error 27)");
    EXPECT_EQ(fakes::read_text(config_path(tmp.path())), before);
    EXPECT_FALSE(fakes::has_temp_files(tmp.path()));
}

}  // namespace
}  // namespace torvane
