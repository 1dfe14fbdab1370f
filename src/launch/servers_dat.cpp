/*
 * Builds the game's multiplayer list and writes it to disk. server_list_entry turns a catalogue
 * server into an entry, encode_servers_dat turns entries into NBT bytes through the put_ helpers,
 * and write_servers_dat stores the result. Both of the latter use fits to pass over entries too
 * long for the format.
 */
#include "launch/servers_dat.h"

#include <limits>

#include "core/files.h"

namespace torvane {
namespace {

constexpr size_t MAX_TEXT = std::numeric_limits<uint16_t>::max();

bool fits(const ServerListEntry& e) { return e.name.size() <= MAX_TEXT && e.ip.size() <= MAX_TEXT; }

// NBT numbers are big-endian, high byte first: 13 becomes 00 0d.
void put_u16(std::string& out, size_t v) {
    out += static_cast<char>((v >> 8) & 0xff);
    out += static_cast<char>(v & 0xff);
}

void put_u32(std::string& out, size_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// The length counts bytes, not characters, and must have passed fits, as put_u16 keeps only the
// low 16 bits.
void put_text(std::string& out, std::string_view s) {
    put_u16(out, s.size());
    out += s;
}

// A named string tag.
void put_string_tag(std::string& out, std::string_view name, std::string_view value) {
    out += '\x08';
    put_text(out, name);
    put_text(out, value);
}

}  // namespace

std::optional<ServerListEntry> server_list_entry(std::string_view kind, std::string_view name,
                                                 std::string_view address, uint16_t port) {
    if (kind != "minecraft" || address.empty()) return std::nullopt;
    ServerListEntry entry{"Torvane " + std::string(name), std::string(address)};
    // Port 25570 gives "beta.example:25570".
    if (port != 25565 && port != 0) entry.ip += ":" + std::to_string(port);
    return entry;
}

std::string encode_servers_dat(const std::vector<ServerListEntry>& entries) {
    // The count stands before the elements, so it is taken first, with the same test that skips
    // entries below; otherwise a reader would lose its place.
    size_t count = 0;
    for (const auto& e : entries) count += fits(e) ? 1 : 0;
    std::string out;
    out += '\x0a';  // root compound, empty name
    put_u16(out, 0);
    out += '\x09';  // list "servers" of compounds
    put_text(out, "servers");
    out += '\x0a';
    put_u32(out, count);
    for (const auto& e : entries) {
        if (!fits(e)) continue;
        put_string_tag(out, "name", e.name);
        put_string_tag(out, "ip", e.ip);
        out += '\0';  // end of the entry
    }
    out += '\0';  // end of the root
    return out;
}

Result<void> write_servers_dat(const fs::path& game_dir, const std::vector<ServerListEntry>& entries) {
    bool any = false;
    for (const auto& e : entries) any = any || fits(e);
    // Returns before the directory is created, so nothing on disk changes.
    if (!any) return ok();
    std::error_code ec;
    fs::create_directories(game_dir, ec);  // a failure shows in the write below
    return write_file_atomic(game_dir / "servers.dat", encode_servers_dat(entries));
}

}  // namespace torvane
