// Built into its own program with trusted_keys_env.cpp compiled as a build without the tests
// compiles it: that build must not read TORVANE_TRUSTED_KEYS.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace torvane {
std::optional<std::string> extra_trusted_keys_file();

TEST(TrustedKeysReleaseBuild, IgnoresTheTestVariable) {
    ASSERT_EQ(setenv("TORVANE_TRUSTED_KEYS", "/tmp/keys-of-an-attacker.txt", 1), 0);
    EXPECT_EQ(extra_trusted_keys_file(), std::nullopt);
    unsetenv("TORVANE_TRUSTED_KEYS");
}

}  // namespace torvane
