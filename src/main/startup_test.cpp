/*
 * Checks the start mode chosen for a table of command lines, and the ending of the version text
 * with TORVANE_TRUSTED_KEYS unset and then set. Each row of the table goes through mode_of(),
 * which turns its strings into the pointers start_mode() takes. The version test changes the
 * environment, and skips itself in a build that pins keys.
 */
#include "main/startup.h"

#include <gtest/gtest.h>

#include <vector>

#include "fakes/test_env.h"
#include "trust/trusted_keys.h"

namespace torvane {
namespace {

// Takes the strings by value because start_mode() wants pointers to non-const characters; they
// stay alive in args until it returns. No closing null pointer is added, since the span carries
// the length.
StartMode mode_of(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return start_mode(argv);
}

TEST(StartMode, ExactSwitchesAnywhereAndUnknownArgumentsIgnored) {
    struct Case {
        std::vector<std::string> args;
        StartMode mode;
    } cases[] = {
        {{"torvane-launcher"}, StartMode::Window},
        {{"torvane-launcher", "--selftest"}, StartMode::Selftest},
        {{"torvane-launcher", "x", "--selftest", "y"}, StartMode::Selftest},
        {{"--selftest"}, StartMode::Selftest},  // the program path counts too
        {{"torvane-launcher", "--selftest=1"}, StartMode::Window},
        {{"torvane-launcher", "--SELFTEST"}, StartMode::Window},
        {{"torvane-launcher", "--version"}, StartMode::Version},
        {{"torvane-launcher", "--unknown", "--version"}, StartMode::Version},
        {{"torvane-launcher", "--version=2"}, StartMode::Window},
        {{"torvane-launcher", "--help"}, StartMode::Help},
        {{"torvane-launcher", "--version", "--help"}, StartMode::Help},
        {{"torvane-launcher", "-h", "-v"}, StartMode::Window},
        // The self-check keeps its switch anywhere, whatever else is given.
        {{"torvane-launcher", "--help", "--selftest"}, StartMode::Selftest},
        {{"torvane-launcher", "--version", "--selftest"}, StartMode::Selftest},
    };
    for (const auto& c : cases) {
        // The rows share one EXPECT_EQ, so the joined arguments tell which of them failed.
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(mode_of(c.args), c.mode) << shown;
    }
}

// A build with the tests that pins no key is unsigned only while TORVANE_TRUSTED_KEYS is unset.
TEST(VersionText, TellsAnEnforcingTestBuildFromAnUnsignedOne) {
    if (TrustedKeys::build_pins_keys()) GTEST_SKIP() << "this build pins keys";
    fakes::ScopedEnv env;
    env.unset("TORVANE_TRUSTED_KEYS");
    EXPECT_TRUE(version_text().ends_with(" (unsigned)\n")) << version_text();
    // Set after the unsigned case, in the same process: version_text() has to look at the variable
    // on each call, not remember its first answer.
    env.set("TORVANE_TRUSTED_KEYS", "/nonexistent/trusted-keys.txt");
    EXPECT_TRUE(version_text().ends_with(" (test build: keys of TORVANE_TRUSTED_KEYS enforced)\n")) << version_text();
}

}  // namespace
}  // namespace torvane
