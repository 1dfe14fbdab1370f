#pragma once

#include <string>

#include "core/error.h"

namespace torvane::publish {

// What changes between two pack manifests (their JSON texts), for a person to read before signing:
// a header line with the name, version and sequence of each, then one line per file, in path
// order: "+ path (size)" added, "- path" removed, "~ path (old size → new size)" changed (another
// digest or size), and "aucun fichier changé" when none did. An entry marked initial says so:
// "+ path (size, initial)", "- path (initial)", "~ path (old → new, initial)", and a mark put on or
// taken off is a change of its own: "~ path (devient initial)", "~ path (n'est plus initial)".
// Errors: a manifest that does not decode as the launcher decodes it (named by `old_name` /
// `new_name`).
Result<std::string> diff_packs(const std::string& old_text, const std::string& old_name, const std::string& new_text,
                               const std::string& new_name);

}  // namespace torvane::publish
