/*
 * Checks the two readers of the pinned-keys format against each other's rules: the C++ parser, and
 * the CMake function used at configuration. The parser is called directly, while the CMake side
 * runs a real `cmake` process on files in a temporary directory and is judged by its exit code and
 * output. That part needs `cmake` on the PATH and `TORVANE_SOURCE_DIR` defined when the test is
 * compiled. Merging and the environment variable are covered in between.
 */
#include "trust/trusted_keys.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "fakes/signing.h"
#include "fakes/test_env.h"

namespace torvane {
namespace {

TEST(TrustedKeys, ParsesThePinnedKeysFormat) {
    fakes::SigningKey a, b;
    // One text gathers the layouts to tolerate: a comment, an empty line, blanks around an entry,
    // tabs between fields and a "\r\n" ending.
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
    // A list made of comments alone is a valid, empty set and not an error.
    EXPECT_TRUE(TrustedKeys::parse("# nothing\n\n", "keys.txt")->empty());
}

TEST(TrustedKeys, RefusesMalformedLinesByNumber) {
    fakes::SigningKey a, b;
    const std::string pub = minisign::public_key_base64(a.public_key());
    struct Case {
        const char* what;
        std::string line;
        // The header written before each case puts its line second. The "listed twice" case spans
        // two lines and fails on the repeated one, hence its own value of 3.
        const char* where = "keys.txt:2";
    } cases[] = {
        {"two fields", a.key_id() + " " + pub},
        {"four fields", a.pinned_line() + " extra"},
        {"unknown status", a.key_id() + " " + pub + " maybe"},
        {"long id", a.key_id() + "0 " + pub + " active"},
        {"id of another key", b.key_id() + " " + pub + " active"},
        {"not a key", a.key_id() + " RWnotakey active"},
        {"listed twice", a.pinned_line() + "\n" + a.pinned_line("revoked"), "keys.txt:3"},
    };
    for (const auto& c : cases) {
        auto keys = TrustedKeys::parse("# header\n" + c.line + "\n", "keys.txt");
        ASSERT_FALSE(keys) << c.what;
        EXPECT_TRUE(keys.error().chain().starts_with(c.where)) << c.what << ": " << keys.error().chain();
    }
}

TEST(TrustedKeys, MergeKeepsTheStricterStatus) {
    fakes::SigningKey a, b;
    auto mine = *TrustedKeys::parse(a.pinned_line() + "\n", "x");
    // The first key is active here and revoked in the other list, so it ends up revoked; the
    // second is known to the other list alone and arrives with its own status.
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

// The configuration reads trusted-keys.txt with cmake/PinnedKeys.cmake; run here in script mode.
std::pair<int, std::string> read_with_cmake(const fakes::TempDir& dir, const std::string& keys_text) {
    fakes::write_text(dir / "keys.txt", keys_text);
    // The script loads the project's own module, then prints the count and the text it produced,
    // so that the test can read both from the output.
    fakes::write_text(dir / "read.cmake", "cmake_minimum_required(VERSION 3.25)\n"
                                           "include(" TORVANE_SOURCE_DIR "/cmake/PinnedKeys.cmake)\n"
                                           "torvane_read_pinned_keys(${F} text count)\n"
                                           "message(\"count=${count}\\n${text}\")\n");
    std::string out;
    // `message` without a mode writes to stderr, so `2>&1` is needed for the pipe to carry
    // anything the script prints.
    FILE* p = popen(("cmake -DF=" + (dir / "keys.txt").string() + " -P " + (dir / "read.cmake").string() + " 2>&1").c_str(), "r");
    char buf[4096];
    size_t n;
    while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // The pipe is read to its end first; closing it earlier could cut the child off while it still
    // writes.
    int status = p != nullptr ? pclose(p) : -1;
    // Gives -1 when the shell was ended by a signal or `popen` failed, which no real exit code can
    // equal.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(PinnedKeysFile, ConfigurationChecksEachLine) {
    fakes::TempDir dir;
    fakes::SigningKey a, b;
    auto [status, out] = read_with_cmake(dir, "# c\n\n" + a.pinned_line() + "\n" + b.pinned_line("revoked") + "\n");
    EXPECT_EQ(status, 0) << out;
    // The entries must follow the count directly, which shows that the comment and the blank line
    // were left out of both the count and the text.
    EXPECT_NE(out.find("count=2\n" + a.pinned_line() + "\n" + b.pinned_line("revoked") + "\n"), std::string::npos) << out;

    // The "short key" case cuts the first four characters off this line, leaving 52 of the 56 the
    // message asks for.
    const std::string pub = minisign::public_key_base64(a.public_key());
    struct Case {
        const char* what;
        std::string line;
        std::string message;
    } cases[] = {
        {"id of another key", b.key_id() + " " + pub + " active", "key id " + b.key_id() + " does not match the public key"},
        {"bad status", a.key_id() + " " + pub + " on", "the status must be \"active\" or \"revoked\""},
        {"missing status", a.key_id() + " " + pub, "expected \"<KEYID> <PUBLIC_KEY> <active|revoked>\""},
        {"short key", a.key_id() + " " + pub.substr(4) + " active", "the public key must be the 56-character base64 line"},
    };
    for (const auto& c : cases) {
        auto [bad_status, bad_out] = read_with_cmake(dir, "# c\n" + c.line + "\n");
        EXPECT_NE(bad_status, 0) << c.what;
        // CMake wraps long messages: compare without line breaks and indentation.
        std::string flat;
        // Newlines are dropped and runs of spaces shrink to one: "does", a newline, two spaces and
        // "not" become "does not", which the search below can match.
        for (char ch : bad_out) {
            if (ch == '\n') continue;
            if (ch == ' ' && !flat.empty() && flat.back() == ' ') continue;
            flat += ch;
        }
        EXPECT_NE(flat.find("keys.txt:2: " + c.message), std::string::npos) << c.what << "\n" << bad_out;
    }

    // The file of the source tree is well formed.
    auto [tree_status, tree_out] = read_with_cmake(dir, fakes::read_text(std::filesystem::path(TORVANE_SOURCE_DIR) / "trusted-keys.txt"));
    // Just the status is checked, so adding or revoking a key in that file does not break the
    // test.
    EXPECT_EQ(tree_status, 0) << tree_out;
}

}  // namespace
}  // namespace torvane
