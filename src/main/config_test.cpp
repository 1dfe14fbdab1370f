#include "main/config.h"

#include <gtest/gtest.h>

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
        fs::remove(config_path(tmp.path()));
        if (c.text) fakes::write_text(config_path(tmp.path()), c.text);
        Config config = load_config(tmp.path());
        EXPECT_EQ(config.ram_mb, c.ram) << (c.text ? c.text : "(none)");
        EXPECT_EQ(!config.java_path.has_value(), c.java_null) << (c.text ? c.text : "(none)");
        if (c.java_null) {
            EXPECT_EQ(config.server, DEFAULT_SERVER);
        }
    }
}

TEST(SaveConfig, ExactPrettyBytesAndRoundTrip) {
    fakes::TempDir tmp;
    fs::path root = tmp / "TorvaneLauncher";
    ASSERT_TRUE(save_config(root, Config{6144, std::nullopt, "mirel"}));
    EXPECT_EQ(fakes::read_text(config_path(root)), "{\n  \"ram_mb\": 6144,\n  \"java_path\": null,\n  \"server\": \"mirel\"\n}");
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
    std::string before = fakes::read_text(config_path(tmp.path()));
    fs::permissions(tmp.path(), fs::perms::owner_read | fs::perms::owner_exec);
    auto r = save_config(tmp.path(), Config{});
    fs::permissions(tmp.path(), fs::perms::owner_all);
    if (geteuid() != 0) {  // root writes anyway
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message.find("Permission denied"), std::string::npos) << r.error().message;
    }
    if (!r) {
        EXPECT_EQ(fakes::read_text(config_path(tmp.path())), before);
    }
}

}  // namespace
}  // namespace torvane
