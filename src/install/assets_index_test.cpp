// The asset index read as a stream: the same members, order and hashes as the whole document
// parsed, and the same errors as parse_json for the same faulty text.
#include "install/assets_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "fakes/test_env.h"

namespace torvane {
namespace {

const fs::path REAL = fs::path(TORVANE_FIXTURES_DIR) / "real";

// What an installation reads of an index, from the whole parsed document: each member's hash
// (empty unless a string) in byte order of the names.
std::vector<std::string> expected_hashes(const std::string& text) {
    Json index = *parse_json(text);
    std::vector<std::pair<std::string, std::string>> members;
    if (index.is_object() && index.contains("objects") && index["objects"].is_object()) {
        for (const auto& [name, entry] : index["objects"].items()) {
            const bool has = entry.is_object() && entry.contains("hash") && entry["hash"].is_string();
            members.emplace_back(name, has ? entry["hash"].get<std::string>() : "");
        }
    }
    std::sort(members.begin(), members.end());
    std::vector<std::string> hashes;
    for (auto& [name, hash] : members) hashes.push_back(std::move(hash));
    return hashes;
}

std::vector<std::string> hashes_of(const AssetObjects& objects) {
    std::vector<std::string> hashes;
    for (size_t i = 0; i < objects.size(); ++i) hashes.push_back(objects.hash(i));
    return hashes;
}

TEST(AssetObjects, HoldsTheMembersInNameOrderWithTheirHashes) {
    const std::string sha = "0123456789abcdef0123456789abcdef01234567";
    // Beyond one 64 KiB block of the reader.
    std::string many = R"({"objects":{)";
    for (int i = 0; i < 3000; ++i) many += (i ? "," : "") + ("\"n/" + std::to_string(i) + "\":{\"hash\":\"" + sha + "\"}");
    many += "}}";
    const std::string cases[] = {
        fakes::read_text(REAL / "mojang/2026-01-13/assets/indexes/17.json"),
        many,
        // Every kind of entry: hex, upper case and short hashes kept as given, no hash, a hash of
        // another type, an entry that is no object, a name escaped; "hash" deeper is not the
        // entry's, nor is an "objects" deeper than the root's.
        R"({"virtual":true,"objects":{
            "b":{"hash":")" + sha + R"(","size":3},
            "a":{"size":1,"hash":"ABCDEF0123456789ABCDEF0123456789ABCDEF01"},
            "\u00e9":{"hash":"x"},
            "c":{"hash":5},
            "d":{},
            "e":[{"hash":"ab"}],
            "f":"ab",
            "g":{"extra":{"hash":"ab"},"objects":{"z":{"hash":"cd"}}},
            "A":{"hash":"../x"},
            "":{"hash":""}}})",
        R"({"objects":{}})",
        R"({"objects":[{"hash":"ab"}]})",
        R"({"other":{"objects":{"a":{"hash":"ab"}}}})",
        R"([{"objects":{"a":{"hash":"ab"}}}])",
        R"("objects")",
    };
    for (const std::string& text : cases) {
        fakes::TempDir dir;
        fakes::write_text(dir.path() / "index.json", text);
        auto objects = AssetObjects::read(dir.path() / "index.json");
        ASSERT_TRUE(objects) << text.substr(0, 80) << ": " << objects.error().chain();
        EXPECT_EQ(hashes_of(*objects), expected_hashes(text)) << text.substr(0, 80);
    }
}

TEST(AssetObjects, AFaultyIndexFailsAsTheWholeDocumentWould) {
    std::string deep = R"({"objects":{"a":{"hash":"ab","x":)" + std::string(600, '[') + std::string(600, ']') + "}}}";
    std::string late_repeat = R"({"objects":{)";
    for (int i = 0; i < 3000; ++i) late_repeat += "\"n/" + std::to_string(i) + "\":{\"hash\":\"ab\"},\n";
    late_repeat += R"("n/17":{"hash":"cd"}}})";
    const std::string cases[] = {
        "",
        "{oops",
        R"({"objects":{"a":{"hash":"ab"})",               // cut short
        R"({"objects":{"a":1,"b":2,"a":3}})",             // a name twice
        "{\"objects\":{\n\"b\":1,\n  \"a\":2,\n  \"b\":3}}",  // its place: line 4
        R"({"objects":{"a":1,"b":1,"a":2,"b":2},"x":})",  // the first repeat, before a later fault
        R"({"objects":{"a":1,"b":1},"x":,"a":2})",        // the fault comes before nothing repeats
        R"({"objects":{"a":{"hash":"ab","hash":"cd"}}})",
        R"({"objects":{},"objects":{}})",
        R"({"objects":{"a":{"hash":"ab"}}} trailing)",
        "{\"objects\":{\"\xff\":1}}",                     // not UTF-8
        deep,
        late_repeat,
    };
    for (const std::string& text : cases) {
        fakes::TempDir dir;
        const fs::path file = dir.path() / "index.json";
        fakes::write_text(file, text);
        auto objects = AssetObjects::read(file);
        ASSERT_FALSE(objects) << text.substr(0, 80);
        auto whole = parse_json(text);
        ASSERT_FALSE(whole) << text.substr(0, 80);
        EXPECT_EQ(objects.error().chain(), "error decoding file (" + file.string() + "): " + whole.error().message)
            << text.substr(0, 80);
    }
    // Two of those texts as parse_json words them, so that a change of both shows.
    fakes::TempDir dir;
    fakes::write_text(dir.path() / "i.json", "{\"objects\":{\n\"b\":1,\n  \"a\":2,\n  \"b\":3}}");
    EXPECT_EQ(AssetObjects::read(dir.path() / "i.json").error().cause->message, "duplicate key \"b\" at line 4, column 5");
    fakes::write_text(dir.path() / "i.json", deep);
    EXPECT_EQ(AssetObjects::read(dir.path() / "i.json").error().cause->message,
              "nesting deeper than 512 levels at line 1, column 543");
}

TEST(AssetObjects, AFileThatCannotBeReadFailsWithTheFileSystemsError) {
    fakes::TempDir dir;
    const fs::path missing = dir.path() / "none.json";
    EXPECT_EQ(AssetObjects::read(missing).error().chain(),
              "read " + missing.string() + ": No such file or directory (os error 2)");
    EXPECT_EQ(AssetObjects::read(dir.path()).error().chain(),
              "read " + dir.path().string() + ": Is a directory (os error 21)");
}

}  // namespace
}  // namespace torvane
