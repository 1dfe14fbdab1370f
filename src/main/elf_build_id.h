#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace torvane {

// The GNU build-id of an ELF shared object (the note the linker writes with --build-id), as lower-
// case hex, read from the file without loading it: nothing of the file runs. nullopt for an ELF
// file of this machine's kind without one; an error when the file cannot be read or is not such
// an ELF file.
Result<std::optional<std::string>> elf_build_id(const std::filesystem::path& path);

}  // namespace torvane
