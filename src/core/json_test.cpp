#include "core/json.h"

#include <gtest/gtest.h>

namespace torvane {
namespace {

TEST(ParseJson, RefusesDuplicateKeysAtAnyDepth) {
    struct Case {
        const char* text;
        const char* message_part;
    } cases[] = {
        {R"({"a":1,"a":2})", "duplicate key \"a\""},
        {R"({"x":{"y":[{"k":1,"k":1}]}})", "duplicate key \"k\""},
        {"{\n  \"a\": 1,\n  \"a\": 2\n}", "line 3"},
    };
    for (const auto& c : cases) {
        auto r = parse_json(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << r.error().message;
    }
}

TEST(ParseJson, SyntaxErrorsNameLineAndColumn) {
    auto r = parse_json("{\n  \"a\": tru\n}");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("at line "), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find("column"), std::string::npos);
    EXPECT_EQ(r.error().message.find("[json.exception"), std::string::npos);
    EXPECT_FALSE(parse_json("{} {}"));
    EXPECT_FALSE(parse_json(""));
}

// Nesting costs memory at every level: 512 levels are read, one more is refused where it starts.
TEST(ParseJson, RefusesNestingDeeperThan512Levels) {
    struct Case {
        std::string open, close;
    } cases[] = {{"[", "]"}, {"{\"a\":", "}"}, {"[{\"k\":", "}]"}};
    for (const Case& c : cases) {
        auto nested = [&](size_t levels) {
            std::string text;
            for (size_t i = 0; i < levels; ++i) text += c.open;
            text += "0";
            for (size_t i = 0; i < levels; ++i) text += c.close;
            return text;
        };
        const size_t per_level = c.open.starts_with("[{") ? 2 : 1;
        EXPECT_TRUE(parse_json(nested(512 / per_level))) << c.open;
        auto deep = parse_json(nested(512 / per_level + 1));
        ASSERT_FALSE(deep) << c.open;
        EXPECT_EQ(deep.error().message.substr(0, 44), "nesting deeper than 512 levels at line 1, co") << c.open;
    }
    // A document of a million levels is refused as soon: nothing is kept for levels never reached.
    EXPECT_FALSE(parse_json(std::string(1u << 20, '[')));
}

TEST(ParseJson, KeepsDocumentOrderAndNesting) {
    // The same key in sibling or nested objects is no duplicate.
    for (const char* text : {R"({"z":1,"a":[1,{"b":null}],"m":"é"})", R"({"k":{"k":{"k":1}},"a":[{"k":1},{"k":2}]})",
                             R"([{"k":1},{"k":1,"j":{"k":[]}}])"}) {
        auto r = parse_json(text);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(dump_compact(*r), text);
    }
}

TEST(JsonObject, UnsignedRanges) {
    auto doc = parse_json(R"({"small":65535,"big":65536,"neg":-1,"frac":1.5,"u32":4294967295,"over":4294967296,"s":"1"})");
    ASSERT_TRUE(doc);
    auto obj = JsonObject::from(*doc, "an object");
    ASSERT_TRUE(obj);
    EXPECT_EQ(*obj->u16_or("small", 0), 65535);
    EXPECT_FALSE(obj->u16_or("big", 0));
    EXPECT_FALSE(obj->u16_or("neg", 0));
    EXPECT_FALSE(obj->u16_or("frac", 0));
    EXPECT_FALSE(obj->u16_or("s", 0));
    EXPECT_EQ(*obj->u16_or("absent", 25565), 25565);
    EXPECT_EQ(*obj->u32_or("u32", 0), 4294967295u);
    EXPECT_FALSE(obj->u32_or("over", 0));
    EXPECT_EQ(*obj->u64("over"), 4294967296u);
}

TEST(JsonObject, StringsRefuseNullAndNameTheKey) {
    auto doc = parse_json(R"({"a":null,"b":"x"})");
    auto obj = JsonObject::from(*doc, "an object");
    auto r = obj->string_or("a", "");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("\"a\""), std::string::npos);
    EXPECT_EQ(*obj->string_or("missing", "d"), "d");
    EXPECT_FALSE(obj->string("missing"));
    EXPECT_EQ(**obj->nullable_string("b"), "x");
    EXPECT_FALSE(*obj->nullable_string("a"));
}

TEST(DumpJson, PrettyHasTwoSpacesAndNoTrailingNewline) {
    Json j = Json::object();
    j["ram_mb"] = 4096;
    j["java_path"] = nullptr;
    EXPECT_EQ(dump_pretty(j), "{\n  \"ram_mb\": 4096,\n  \"java_path\": null\n}");
}

TEST(DumpJson, InvalidUtf8IsReplaced) {
    Json j = std::string("a\xff");
    EXPECT_EQ(dump_compact(j), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace torvane
