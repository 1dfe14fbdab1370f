#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "core/paths.h"

namespace torvane {

// The record of the last complete synchronisation, "installed_pack.json" under the data root:
// {"name":…,"version":…}, compact, written whole (a reader never sees half a record).
Result<void> write_installed_pack(const fs::path& root, const std::string& name, const std::string& version);

// The recorded "version": absent when the file is missing or unreadable, is not a JSON object,
// or has no "version" string.
std::optional<std::string> read_installed_pack_version(const fs::path& root);

}  // namespace torvane
