/*
 * Checks utf8_lossy against ill-formed byte sequences, and first_scalars against strings whose
 * characters take one to four bytes. Both compare whole output strings, so a missing or extra
 * replacement fails as well.
 */
#include "auth/utf8_text.h"

#include <gtest/gtest.h>

namespace torvane {
namespace {

// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string FFFD = "\xEF\xBF\xBD";

TEST(Utf8Lossy, ReplacesEachIllFormedSequenceOnce) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain <html>", "plain <html>"},
        {"é€😀", "é€😀"},
        {"a\xFF" "b", "a" + FFFD + "b"},
        {"\xC3", FFFD},                                 // cut at the end
        {"\xE2\x82", FFFD},                             // a valid prefix is one replacement
        {"\xE2\x82" "A", FFFD + "A"},
        {"\xF0\x9F\x98", FFFD},
        {"\x80\x80", FFFD + FFFD},                      // lone continuation bytes, one each
        {"\xC0\xAF", FFFD + FFFD},                      // overlong
        {"\xE0\x80\xAF", FFFD + FFFD + FFFD},           // overlong three-byte form
        {"\xED\xA0\x80", FFFD + FFFD + FFFD},           // surrogate
        {"\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD},  // above U+10FFFF
        {"\xF5", FFFD},
    };
    // PrintToString escapes unprintable bytes, so a failing input stays readable in the report.
    for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(FirstScalars, CountsCharactersNotBytes) {
    EXPECT_EQ(first_scalars("", 3), "");
    EXPECT_EQ(first_scalars("abc", 3), "abc");
    EXPECT_EQ(first_scalars("abcd", 3), "abc");
    // The first three characters take 2, 3 and 4 bytes: a count of 3 keeps nine bytes and drops
    // the x.
    EXPECT_EQ(first_scalars("é€😀x", 3), "é€😀");
    EXPECT_EQ(first_scalars("é€😀x", 0), "");
}

}  // namespace
}  // namespace torvane
