#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/paths.h"

namespace torvane::publish {

// One regular file of a pack folder: its path relative to the folder (the game directory's layout,
// "/" separators) and where it is on disk.
struct FolderFile {
    std::string path;
    fs::path source;
};

// Every regular file under `folder`, sorted by path (byte order). Refused, with a French error that
// names the path: a symbolic link (anywhere, the folder itself included), a file that is neither
// regular nor a directory, a path check_pack_path refuses, and two paths that differ only by case
// (one would replace the other on a case-insensitive disk). Empty directories are left out. An
// empty folder is refused too: a pack without a file would delete every player's mods.
Result<std::vector<FolderFile>> walk_pack_folder(const fs::path& folder);

// The checks one relative pack path passes (the launcher refuses the same): not empty, not
// absolute, no "..", "." or empty component, no control character, valid UTF-8. The error names
// the path with its control characters escaped.
Result<void> check_pack_path(std::string_view path);

// The path as a message shows it: control characters written as \u00XX, so it stays one line.
std::string shown(std::string_view path);

}  // namespace torvane::publish
