#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/paths.h"

namespace torvane {

// One server of the game's own multiplayer list.
struct ServerListEntry {
    std::string name;
    std::string ip;
};

// The list entry for a catalogue entry: game servers ("minecraft") with an address only, named
// "Torvane " + name, the port left out when it is the default 25565 or 0.
std::optional<ServerListEntry> server_list_entry(std::string_view kind, std::string_view name,
                                                 std::string_view address, uint16_t port);

// The list entries of a catalogue (records with kind, name, address and port), in its order.
template <class Servers>
std::vector<ServerListEntry> server_list_entries(const Servers& servers) {
    std::vector<ServerListEntry> out;
    for (const auto& s : servers) {
        if (auto entry = server_list_entry(s.kind, s.name, s.address, s.port)) out.push_back(std::move(*entry));
    }
    return out;
}

// "servers.dat" as the game reads it: uncompressed NBT, a root compound holding the list
// "servers" of compounds {"name", "ip"}. Entries whose name or ip exceed the 65535 bytes a
// length field can hold are left out.
std::string encode_servers_dat(const std::vector<ServerListEntry>& entries);

// Replaces "servers.dat" in the game directory (atomically) with the given servers. When no
// entry can be written, an existing file is left untouched.
Result<void> write_servers_dat(const fs::path& game_dir, const std::vector<ServerListEntry>& entries);

}  // namespace torvane
