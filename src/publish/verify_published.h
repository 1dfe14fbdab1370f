#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "core/error.h"
#include "publish/document_source.h"

namespace torvane::publish {

// Checks a published document (a file, or an address with its signature at address + ".minisig")
// with the launcher's own check, against `public_key` (a .pub file or its base64 line) or else the
// keys compiled into the launcher; for a pack manifest, also every file it lists (fetched from its
// address, or for a local manifest read from the output layout beside it) against its size, SHA-1
// and SHA-256. Reports each step to `out`.
Result<void> verify_published(const std::string& file_or_url, const std::optional<std::string>& public_key,
                              DocumentSource& source, std::ostream& out);

}  // namespace torvane::publish
