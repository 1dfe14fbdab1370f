#pragma once

#include <string_view>
#include <vector>

#include "core/paths.h"

namespace torvane {

// Copies the native libraries (".so", ".dll", ".dylib" entries outside "META-INF/") of the class
// path's natives jars — those whose file name contains `marker`, e.g. "natives-linux" — flat
// into `natives_dir` (which must exist), under the entry's last name component. Jars are read
// in class-path order, so a later jar's library replaces an earlier one of the same name.
// Never fails: a missing or damaged jar, an unreadable entry or a failed write only leaves
// that library out. Each file is replaced atomically, so a game already running keeps the
// library it loaded.
void extract_natives(const std::vector<fs::path>& classpath, const fs::path& natives_dir, std::string_view marker);

}  // namespace torvane
