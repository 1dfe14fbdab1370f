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

// What a walk leaves out and what it brings in anyway.
struct WalkOptions {
    // Hidden entries (a path component starting with ".": a git checkout's ".git/", an ".env")
    // are never published unless their path relative to the folder matches one of these globs
    // (fnmatch without flags: "*" also matches "/" and a leading ".").
    std::vector<std::string> include_hidden;
    // Receives each hidden entry left out, as a relative path (a directory with a trailing "/"
    // when nothing under it is included), in walk order.
    std::vector<std::string>* skipped = nullptr;
};

// Every regular file under `folder` that is published, sorted by path (byte order); empty
// directories are left out. Refused, with a French error that names the path: a symbolic link
// (anywhere, the folder itself included), a file that is neither regular nor a directory, a file
// larger than the launcher takes (MAX_FILE_BYTES), a path check_pack_path refuses, a name not in
// Unicode NFC, and two paths that differ only by case under Unicode simple case folding (one
// would replace the other on a case-insensitive disk). Hidden entries that are left out are not
// judged at all. The folder may hold no file: the caller decides whether that is wanted.
Result<std::vector<FolderFile>> walk_pack_folder(const fs::path& folder, const WalkOptions& options = {});

// Whether the relative path matches one of the globs (fnmatch without flags: "*" also matches
// "/" and a leading ".", so "config/*" takes a whole tree).
bool matches_any_glob(const std::string& path, const std::vector<std::string>& globs);

// The checks one relative pack path passes (the launcher refuses the same): not empty, not
// absolute, no "..", "." or empty component, no control character, valid UTF-8. The error names
// the path with its control characters escaped.
Result<void> check_pack_path(std::string_view path);

// The path as a message shows it: control characters written as \u00XX, so it stays one line.
std::string shown(std::string_view path);

}  // namespace torvane::publish
