#pragma once

#include "core/error.h"
#include "core/paths.h"

namespace torvane {

// Unpacking of downloaded archives into a directory (created when missing). Directories, regular
// files and symbolic links; modification times and rwx permission bits kept (no set-id bits, no
// ownership); existing files overwritten. No entry is written outside `dest`: names with "..",
// absolute names, and writes through a symbolic link that leads outside are refused and fail
// the unpacking.
Result<void> unpack_tar_gz(const fs::path& archive, const fs::path& dest);
Result<void> unpack_zip(const fs::path& archive, const fs::path& dest);

}  // namespace torvane
