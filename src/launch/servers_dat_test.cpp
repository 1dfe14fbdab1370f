/*
 * Follows servers from the catalogue to the bytes of "servers.dat". The tests check the choice and
 * naming of entries, then one file byte by byte, then a file read back by a separate NBT reader,
 * and last the cases where little or nothing can be written. The exact bytes catch changes in the
 * encoding, while the separate reader shows that the encoding is understood outside this code.
 */
#include "launch/servers_dat.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "fakes/servers_dat_reader.h"
#include "fakes/test_env.h"
#include "main/catalogue.h"

namespace torvane {
namespace {

using fakes::read_text;
using fakes::TempDir;

ServerInfo server(std::string kind, std::string name, std::string address, uint16_t port) {
    ServerInfo s;
    // The id copies the name, so it is set before the name is moved away.
    s.id = name;
    s.kind = std::move(kind);
    s.name = std::move(name);
    s.address = std::move(address);
    s.port = port;
    return s;
}

TEST(ServersDat, CatalogueEntriesBecomeListEntries) {
    const std::vector<ServerInfo> catalogue = {
        server("minecraft", "Alpha", "play.example", 25565),
        server("minecraft", "Zero", "zero.example", 0),
        server("app", "Quillo", "quillo.example", 25570),
        server("minecraft", "Empty", "", 25565),
        server("minecraft", "Beta", "beta.example", 25570),
    };
    const auto entries = server_list_entries(catalogue);
    // Five servers give three entries: the "app" and the one with an empty address are dropped,
    // and the others keep their order.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "Torvane Alpha");
    EXPECT_EQ(entries[0].ip, "play.example");
    EXPECT_EQ(entries[1].ip, "zero.example");
    EXPECT_EQ(entries[2].name, "Torvane Beta");
    EXPECT_EQ(entries[2].ip, "beta.example:25570");
}

TEST(ServersDat, OneEntryIsExactlyTheseBytes) {
    TempDir tmp;
    // The "game" directory does not exist yet, so this also covers its creation.
    ASSERT_TRUE(write_servers_dat(tmp / "game", server_list_entries(std::vector{server("minecraft", "Alpha", "play.example", 25565)})));
    // The pieces with zero bytes are given explicit lengths, because a string built from a plain
    // literal would end at the first zero. "Torvane Alpha" has 13 bytes, hence the length 00 0d,
    // and "play.example" has 12, hence 00 0c.
    const std::string expected = std::string("\x0a\x00\x00", 3) + std::string("\x09\x00\x07", 3) + "servers" + "\x0a" +
                                 std::string("\x00\x00\x00\x01", 4) + std::string("\x08\x00\x04", 3) + "name" +
                                 std::string("\x00\x0d", 2) + "Torvane Alpha" + std::string("\x08\x00\x02", 3) + "ip" +
                                 std::string("\x00\x0c", 2) + "play.example" + std::string("\x00\x00", 2);
    // Guards the expected text itself against a piece cut short by a wrong length.
    ASSERT_EQ(expected.size(), 61u);
    EXPECT_EQ(read_text(tmp / "game" / "servers.dat"), expected);
}

// The game's format as another implementation reads it: prismarine-nbt, through node.
TEST(ServersDat, IndependentReaderSeesEveryServer) {
    TempDir tmp;
    // The accented name has more bytes than characters: "Été ☀" is 5 characters but 9 bytes in
    // UTF-8. A length counted in characters would make the reader lose its place here.
    const std::vector<ServerInfo> catalogue = {
        server("minecraft", "Alpha", "play.example", 25565),
        server("app", "Quillo", "q.example", 1),
        server("minecraft", "Été ☀", "ete.example", 25570),
        server("minecraft", "Gamma", "10.0.0.1", 0),
    };
    ASSERT_TRUE(write_servers_dat(tmp.path(), server_list_entries(catalogue)));
    auto read = fakes::read_servers_dat(tmp / "servers.dat");
    ASSERT_TRUE(read) << "the independent reader could not read servers.dat";
    EXPECT_EQ(*read, Json::parse(R"({"rootName":"","servers":[
        {"name":"Torvane Alpha","ip":"play.example"},
        {"name":"Torvane Été ☀","ip":"ete.example:25570"},
        {"name":"Torvane Gamma","ip":"10.0.0.1"}]})"));
}

TEST(ServersDat, NothingToWriteLeavesTheFileAndOverlongEntriesAreLeftOut) {
    TempDir tmp;
    const fs::path file = tmp / "servers.dat";
    fakes::write_text(file, "the player's own list");
    // 70000 is above the 65535 that a length field can hold.
    const std::string huge(70000, 'a');
    // Three ways to end up with nothing to write: no game server, no server at all, and a single
    // one whose name is too long.
    for (const auto& catalogue : {std::vector<ServerInfo>{server("app", "A", "a.example", 25565)},
                                  std::vector<ServerInfo>{},
                                  std::vector<ServerInfo>{server("minecraft", huge, "a.example", 25565)}}) {
        ASSERT_TRUE(write_servers_dat(tmp.path(), server_list_entries(catalogue)));
        EXPECT_EQ(read_text(file), "the player's own list");
    }

    // A name or address too long for its 16-bit length is dropped; the rest is a valid file.
    ASSERT_TRUE(write_servers_dat(tmp.path(), server_list_entries(std::vector{
                                                 server("minecraft", "Alpha", "play.example", 25565),
                                                 server("minecraft", "B", huge, 25565)})));
    // Equal to encoding the first server alone, so the count in the file is 1 and not 2.
    EXPECT_EQ(read_text(file), encode_servers_dat({{"Torvane Alpha", "play.example"}}));
}

}  // namespace
}  // namespace torvane
