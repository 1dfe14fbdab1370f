#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace torvane {

// One file of the pack: where it goes under the game directory, its digest and its address.
struct Mod {
    std::string path;  // relative to the game directory, "/" separators
    std::string sha1;  // hexadecimal, either case
    std::string url;
    // The file's size and SHA-256 (64 hexadecimal digits, either case), checked when given: a
    // longer body is refused before more than `size` bytes are written.
    std::optional<uint64_t> size = std::nullopt;
    std::optional<std::string> sha256 = std::nullopt;
    // The player's file once given: written only when nothing stands at its path, then left as the
    // player changes it (never replaced, never removed as a stale jar).
    bool initial = false;

    // "path", "sha1" and "url" required; "size", "sha256" and "initial" (true or false) optional;
    // other keys ignored. A "sha256" that is not 64 hexadecimal digits fails the entry.
    static Result<Mod> from_json(const Json& json);

    // True when the path is not empty, not absolute, has no ".." component (so it stays inside
    // the game directory) and no control character (a NUL would cut the name the file system
    // sees). "." and empty components are harmless and allowed.
    bool path_is_confined() const;
    // The path for a message: control characters written as \u00XX, so it stays one line.
    std::string shown_path() const;
    // The last named component of the path ("mods/sub/a.jar" → "a.jar"), if any.
    std::optional<std::string> file_name() const;
    // Whether the entry lies in the mods directory (the path begins with "mods/", case-sensitive).
    bool in_mods_dir() const { return path.starts_with("mods/"); }
};

}  // namespace torvane
