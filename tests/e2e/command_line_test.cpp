// The informational switches of torvane-launcher: answered without a display or a network.
#include <gtest/gtest.h>

#include "fakes/child_process.h"
#include "fakes/test_env.h"
#include "main/app_info.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

TEST(CommandLine, VersionAndHelpNeedNoDisplay) {
    fakes::IsolatedHome home;  // every service at a port that refuses connections
    home.env().unset("DISPLAY").unset("WAYLAND_DISPLAY");

    auto version = fakes::run_launcher({"--version"}, 60s);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("Torvane Launcher ") + PRODUCT_VERSION_LABEL + "\n");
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
