/*
 * Pins down the text format of trusted minisign keys, one per line as id, public key and status,
 * and how two parsed sets combine. The first three tests build their lines from fakes::SigningKey
 * and pass them through TrustedKeys::parse. The last one covers the environment variable that
 * names an extra keys file.
 */
#include "core/trusted_keys.h"

#include <gtest/gtest.h>

#include "fakes/signing.h"
#include "fakes/test_env.h"

namespace torvane {
namespace {

TEST(TrustedKeys, ParsesThePinnedKeysFormat) {
    fakes::SigningKey a, b;
    // Mixes comment, blank line, padding, tab separators and a CRLF ending, all of which the
    // parser must accept.
    const std::string text = "# comment\n\n  " + a.pinned_line("active") + "  \n" + b.key_id() + "\t" +
                             minisign::public_key_base64(b.public_key()) + "\trevoked\r\n";
    auto keys = TrustedKeys::parse(text, "keys.txt");
    ASSERT_TRUE(keys) << keys.error().chain();
    ASSERT_EQ(keys->keys().size(), 2u);
    EXPECT_EQ(keys->find(a.public_key().id)->status, KeyStatus::Active);
    EXPECT_EQ(keys->find(b.public_key().id)->status, KeyStatus::Revoked);
    ASSERT_EQ(keys->active().size(), 1u);
    EXPECT_EQ(keys->active()[0], a.public_key());
    EXPECT_FALSE(keys->empty());
    // A text without any key is a valid, empty set, not an error.
    EXPECT_TRUE(TrustedKeys::parse("# nothing\n\n", "keys.txt")->empty());
}

TEST(TrustedKeys, RefusesMalformedLinesByNumber) {
    fakes::SigningKey a, b;
    const std::string pub = minisign::public_key_base64(a.public_key());
    struct Case {
        const char* what;
        std::string line;
        const char* where = "keys.txt:2";
    } cases[] = {
        {"two fields", a.key_id() + " " + pub},
        {"four fields", a.pinned_line() + " extra"},
        {"unknown status", a.key_id() + " " + pub + " maybe"},
        {"short id", a.key_id().substr(1) + " " + pub + " active"},
        {"id of another key", b.key_id() + " " + pub + " active"},
        {"not a key", a.key_id() + " RWnotakey active"},
        {"listed twice", a.pinned_line() + "\n" + a.pinned_line("revoked"), "keys.txt:3"},
    };
    for (const auto& c : cases) {
        auto keys = TrustedKeys::parse("# header\n" + c.line + "\n", "keys.txt");
        ASSERT_FALSE(keys) << c.what;
        // Only the start of the message is compared, so its wording can change but not its
        // "file:line" prefix.
        EXPECT_TRUE(keys.error().chain().starts_with(c.where)) << c.what << ": " << keys.error().chain();
    }
}

TEST(TrustedKeys, MergeKeepsTheStricterStatus) {
    fakes::SigningKey a, b;
    auto mine = *TrustedKeys::parse(a.pinned_line() + "\n", "x");
    // Key a is active here and revoked in the merged set, so revoked wins; b is new and keeps its
    // status.
    mine.merge(*TrustedKeys::parse(a.pinned_line("revoked") + "\n" + b.pinned_line() + "\n", "y"));
    EXPECT_EQ(mine.find(a.public_key().id)->status, KeyStatus::Revoked);
    EXPECT_EQ(mine.find(b.public_key().id)->status, KeyStatus::Active);
}

// This program is built with the tests, so it reads the variable (trust_release_tests shows the
// other side).
TEST(TrustedKeys, TestBuildReadsTheVariable) {
    fakes::ScopedEnv env;
    env.set("TORVANE_TRUSTED_KEYS", "/some/keys.txt");
    EXPECT_EQ(extra_trusted_keys_file(), "/some/keys.txt");
    env.unset("TORVANE_TRUSTED_KEYS");
    EXPECT_EQ(extra_trusted_keys_file(), std::nullopt);
}

}  // namespace
}  // namespace torvane
