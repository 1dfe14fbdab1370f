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
    uint64_t size = 0;  // announced by the pack; not relied on

    // "path", "sha1" and "url" required; "size" defaults to 0; other keys ignored.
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
