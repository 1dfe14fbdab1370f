/*
 * Runs tables of cases over the decoding of manifests and over the rules for an entry's path. The
 * decoding cases start from JSON text and pass through parse_json and Pack::from_json, so entries
 * are tested inside a whole manifest. The path cases build Mod values directly, because decoding
 * would not refuse a bad path. Where an assertion prints the input, it is to tell which row
 * failed.
 */
#include "modsync/pack.h"

#include <gtest/gtest.h>

namespace torvane {
namespace {

// The refused rows are all well-formed JSON, so the refusal comes from the decoder, not from the
// parser. For those rows the name, version and mods columns are not compared.
TEST(Pack, DecodingTable) {
    struct Case {
        const char* json;
        bool ok;
        const char* name;
        const char* version;
        size_t mods;
    } cases[] = {
        {R"({"name":"P","version":"1.2","mods":[{"path":"mods/a.jar","sha1":"ab","url":"u","size":3}]})", true, "P", "1.2", 1},
        {R"({})", true, "", "", 0},
        {R"({"mods":[],"extra":{"x":1}})", true, "", "", 0},
        {R"({"mods":[{"path":"a","sha1":"b","url":"c","note":"ignored"}]})", true, "", "", 1},
        {R"({"mods":[{"sha1":"b","url":"c"}]})", false, "", "", 0},
        {R"({"mods":[{"path":"a","url":"c"}]})", false, "", "", 0},
        {R"({"mods":[{"path":"a","sha1":"b"}]})", false, "", "", 0},
        {R"({"mods":[{"path":"a","sha1":"b","url":"c","size":-1}]})", false, "", "", 0},
        {R"({"mods":[{"path":"a","sha1":"b","url":"c","size":1.5}]})", false, "", "", 0},
        {R"({"mods":[{"path":"a","sha1":"b","url":"c","size":null}]})", false, "", "", 0},
        {R"({"mods":[{"path":1,"sha1":"b","url":"c"}]})", false, "", "", 0},
        {R"({"mods":{}})", false, "", "", 0},
        {R"({"mods":null})", false, "", "", 0},
        {R"({"mods":["a"]})", false, "", "", 0},
        {R"({"version":1.3})", false, "", "", 0},
        {R"({"name":null})", false, "", "", 0},
        {R"([])", false, "", "", 0},
    };
    for (const auto& c : cases) {
        auto json = parse_json(c.json);
        // ASSERT leaves the test here, since the next line dereferences the result.
        ASSERT_TRUE(json) << c.json;
        auto pack = Pack::from_json(*json);
        ASSERT_EQ(pack.has_value(), c.ok) << c.json;
        if (!pack) continue;
        EXPECT_EQ(pack->name, c.name);
        EXPECT_EQ(pack->version, c.version);
        EXPECT_EQ(pack->mods.size(), c.mods);
    }
}

// {} decodes and leaves the field empty, while a value of the wrong kind fails the whole manifest
// instead of being treated as absent.
TEST(Pack, MinimumMemoryWhenPublished) {
    EXPECT_EQ(Pack::from_json(*parse_json(R"({"min_memory_mb":6144})"))->min_memory_mb, 6144u);
    EXPECT_FALSE(Pack::from_json(*parse_json(R"({})"))->min_memory_mb);
    for (const char* bad : {R"({"min_memory_mb":"6144"})", R"({"min_memory_mb":-1})", R"({"min_memory_mb":1.5})"}) {
        EXPECT_FALSE(Pack::from_json(*parse_json(bad))) << bad;
    }
}

// "initial" is a boolean; a manifest from before the mark has none and its entries are the pack's.
TEST(Mod, InitialMark) {
    struct Case {
        const char* entry_tail;  // after "path", "sha1" and "url"
        std::optional<bool> initial;  // nullopt: the entry is refused
    } cases[] = {
        {"", false},
        {R"(,"initial":true)", true},
        {R"(,"initial":false)", false},
        {R"(,"initial":"true")", std::nullopt},
        {R"(,"initial":1)", std::nullopt},
        {R"(,"initial":null)", std::nullopt},
        {R"(,"initial":[true])", std::nullopt},
    };
    for (const auto& c : cases) {
        // The fixed part is a valid entry by itself, so the tail alone decides the outcome.
        const std::string text =
            std::string(R"({"mods":[{"path":"options.txt","sha1":"b","url":"c")") + c.entry_tail + "}]}";
        auto pack = Pack::from_json(*parse_json(text));
        // The left side says whether decoding succeeded, the right side whether a mark is expected
        // at all; a row expecting false must therefore still decode.
        ASSERT_EQ(pack.has_value(), c.initial.has_value()) << text;
        if (pack) {
            EXPECT_EQ(pack->mods.at(0).initial, *c.initial) << text;
        }
    }
    // A repeated key already fails in the parser, so the decoder never has to choose between the
    // two values.
    EXPECT_FALSE(parse_json(R"({"path":"a","sha1":"b","url":"c","initial":true,"initial":false})"));
}

// The two answers are independent: "../x.jar" has a file name but is not confined, while "." is
// confined and has no name. In "mods/../../x" each ".." clears the name found so far, then "x"
// sets it again.
TEST(Mod, PathConfinementAndFileName) {
    struct Case {
        const char* path;
        bool confined;
        const char* file_name;  // nullptr: none
    } cases[] = {
        {"mods/a.jar", true, "a.jar"},
        {"mods/sub/b.jar", true, "b.jar"},
        {"config/c.toml", true, "c.toml"},
        {"options.txt", true, "options.txt"},
        {"mods//d.jar", true, "d.jar"},
        {"mods/./e.jar", true, "e.jar"},
        {"mods/sub/", true, "sub"},
        {"..", false, nullptr},
        {"../x.jar", false, "x.jar"},
        {"mods/../../x", false, "x"},
        {"mods/..", false, nullptr},
        {"/etc/passwd", false, "passwd"},
        {"", false, nullptr},
        {".", true, nullptr},
        {"mods/a..jar", true, "a..jar"},
    };
    for (const auto& c : cases) {
        // The values fill path, sha1, url and size in the order Mod declares them, so reordering
        // its fields would break this line; sha256 and initial keep their defaults.
        Mod m{c.path, "", "", 0};
        EXPECT_EQ(m.path_is_confined(), c.confined) << c.path;
        // A null pointer must become nullopt here, as building a std::string from it is undefined
        // behaviour.
        EXPECT_EQ(m.file_name(), c.file_name ? std::optional<std::string>(c.file_name) : std::nullopt) << c.path;
    }
}

// A control character would reach the file system as part of the name (a NUL cuts it there):
// such a path is refused like one that climbs out.
TEST(Mod, ControlCharactersAreRefused) {
    using namespace std::string_literals;
    // The s suffix keeps the bytes after \0; without it the string would end at "mods/a" and be
    // accepted. The last row shows that UTF-8 bytes from 0x80 up are not control characters.
    const std::pair<std::string, bool> cases[] = {
        {"mods/a\0b.jar"s, false}, {"mods/a\nb.jar", false},   {"mods/\x1f.jar", false},
        {"mods/\x7f.jar", false},  {"config/\tc.toml", false}, {"mods/caf\xc3\xa9.jar", true},
    };
    for (const auto& [path, confined] : cases) {
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ((Mod{path, "", "", 0}.path_is_confined()), confined) << ::testing::PrintToString(path);
    }
}

}  // namespace
}  // namespace torvane
