/*
 * Decodes one pack entry and answers questions about its path from the text alone, without
 * touching the file system. Decoding does not judge the path: an entry with "../x.jar" decodes,
 * and only path_is_confined() refuses it. That check and file_name() share one splitter, so they
 * agree on what a component is.
 */
#include "modsync/mod.h"

#include "core/sha256.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <vector>

namespace torvane {

namespace {

// The views point into the caller's text, which must outlive them. Doubled slashes give empty
// parts: "mods//d.jar" splits into "mods", "" and "d.jar".
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    // With <= a trailing slash still yields its last, empty part; the final end + 1 passes the
    // size and ends the loop.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Without the cast, UTF-8 bytes such as 0xc3 are negative where char is signed and would count as
// below 0x20.
bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

}  // namespace

Result<Mod> Mod::from_json(const Json& json) {
    auto obj = TRY(JsonObject::from(json, "a pack entry"));
    Mod m;
    m.path = TRY(obj.string("path"));
    m.sha1 = TRY(obj.string("sha1"));
    m.url = TRY(obj.string("url"));
    // Absent means 0; null or any other non-integer is as wrong as a negative size.
    if (const Json* size = obj.find("size")) {
        m.size = TRY(json_unsigned(*size, "size", std::numeric_limits<uint64_t>::max()));
    }
    if (obj.has("sha256")) {
        m.sha256 = TRY(obj.string("sha256"));
        if (!is_sha256_hex(*m.sha256)) return Error("invalid sha256 (64 hexadecimal digits expected): " + *m.sha256);
    }
    if (const Json* initial = obj.find("initial")) m.initial = TRY(json_bool(*initial, "initial"));
    return m;
}

bool Mod::path_is_confined() const {
    if (path.empty() || path.starts_with('/')) return false;
    if (std::any_of(path.begin(), path.end(), is_control)) return false;
    for (std::string_view part : components(path)) {
        if (part == "..") return false;
    }
    return true;
}

std::string Mod::shown_path() const {
    std::string out;
    for (char c : path) {
        if (!is_control(c)) {
            out += c;
            continue;
        }
        static const char* hex = "0123456789abcdef";
        const auto byte = static_cast<unsigned char>(c);
        out += "\\u00";
        out += hex[byte >> 4];
        out += hex[byte & 0xf];
    }
    return out;
}

std::optional<std::string> Mod::file_name() const {
    std::optional<std::string> last;
    for (std::string_view part : components(path)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." forgets the name but does not go back to the one before: "a/b/.." has no file
            // name, not "a".
            last.reset();
            continue;
        }
        last = std::string(part);
    }
    return last;
}

}  // namespace torvane
