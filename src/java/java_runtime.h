#pragma once

#include <optional>
#include <string>

#include "core/endpoints.h"
#include "core/error.h"
#include "core/events.h"
#include "core/http_client.h"
#include "core/paths.h"
#include "core/platform.h"

namespace torvane {

// The Java feature version the game needs.
inline constexpr int JAVA_FEATURE_VERSION = 25;

// The Java runtime API address of the latest general-availability JRE of JAVA_FEATURE_VERSION
// for the platform (HotSpot, normal heap, vendor Eclipse). The answer is a gzip-compressed tar.
std::string java_runtime_url(const Endpoints& endpoints, const Platform& platform);

// True when `path` starts with the single argument "-version" and exits with status 0. Its
// output is discarded; a program that cannot be started counts as not working. Blocks until
// the program has exited.
bool java_works(const std::string& path);

// Depth-first search of `dir` for a file named "java" whose directory is named "bin", in the
// order the system lists entries, following symbolic links to directories. Directories are
// listed down to depth 4 (`dir` itself is depth 0), so a java at most five levels below `dir`
// is found. Unlistable directories yield nothing.
std::optional<fs::path> find_java(const fs::path& dir);

// Unpacks a gzip-compressed tar archive (a file) into `dir`; see unpack_tar_gz.
Result<void> unpack_runtime(const fs::path& archive, const fs::path& dir);

// A Java executable known to start: `java_path` when it works, else one already unpacked in the
// runtime directory under `root`, else a freshly downloaded runtime (progress events of phase
// "java"), unpacked into a temporary directory beside the runtime directory and put in its
// place (replacing it) only once complete and its java works, so a partial runtime never stands
// there. The runtime directory is searched, written and probed under the data-root lock, so two
// plays never unpack into it at once. Errors: the file-system, HTTP or unpacking error's
// text, "Java téléchargé mais binaire introuvable", "Java téléchargé mais non exécutable".
Result<std::string> ensure_java(const std::optional<std::string>& java_path, const HttpClient& client,
                                EventSink& events, const fs::path& root, const Platform& platform,
                                const Endpoints& endpoints);

}  // namespace torvane
