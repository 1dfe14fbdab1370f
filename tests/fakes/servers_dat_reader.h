#pragma once

#include <filesystem>
#include <optional>

#include "core/json.h"

namespace torvane::fakes {

// Reads a "servers.dat" with an independent NBT reader (prismarine-nbt, through node) and gives
// {"rootName":…, "servers":[{"name":…,"ip":…}, …]}, or nullopt when it cannot be read.
std::optional<Json> read_servers_dat(const std::filesystem::path& file);

}  // namespace torvane::fakes
