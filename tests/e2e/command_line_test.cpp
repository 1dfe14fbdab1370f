// The informational switches of torvane-launcher: answered without a display or a network.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "fakes/child_process.h"
#include "fakes/test_env.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

// The project version as the build files state it.
std::string project_version() {
    std::ifstream in(std::string(TORVANE_SOURCE_DIR) + "/CMakeLists.txt");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(R"(project\(torvane_launcher VERSION ([0-9.]+))"))) return "?";
    return m[1];
}

TEST(CommandLine, VersionAndHelpNeedNoDisplay) {
    fakes::IsolatedHome home("http://127.0.0.1:9");
    home.env().unset("DISPLAY").unset("WAYLAND_DISPLAY");

    auto version = fakes::run_launcher({"--version"}, 60s);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "Torvane Launcher " + project_version() + "\n");
    EXPECT_EQ(version.err, "");

    // Unknown arguments around the switch change nothing.
    auto help = fakes::run_launcher({"--verbose", "--help", "extra"}, 60s);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_TRUE(help.out.starts_with("Utilisation : torvane-launcher")) << help.out;
    for (const char* option : {"--selftest", "--version", "--help"}) {
        EXPECT_NE(help.out.find(std::string("  ") + option + " "), std::string::npos) << option;
    }
    // Neither wrote anything anywhere.
    EXPECT_FALSE(std::filesystem::exists(home.data_root()));
}

}  // namespace
}  // namespace torvane
