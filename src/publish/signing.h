#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "core/error.h"
#include "core/paths.h"
#include "publish/document_source.h"

namespace torvane::publish {

struct SignedFile {
    fs::path signature_path;
    std::string key_id;
    uint64_t sequence = 0;
};

// Signs any published document (pack, app manifest, catalogue) with a secret key file: writes
// FILE.minisig (minisign's prehashed form; the trusted comment holds the time and the file's name),
// then reads both files again and verifies the signature with the key's public half before it
// returns, so a document changed meanwhile or a bad write is an error, never a wrong signature
// left in place. Refused before any key is opened: a document that is not a JSON object with a
// "sequence" of at least 1 (the launcher refuses a signed document without one), or whose
// "expires" is malformed or already past at `now`.
Result<SignedFile> sign_document(const fs::path& file, const fs::path& secret_key, int64_t now);

// Checks a published document (a file, or an address with its signature at address + ".minisig")
// with the launcher's own check, against `public_key` (a .pub file or its base64 line) or else the
// keys compiled into the launcher; for a pack manifest, also every file it lists (fetched from its
// address, or for a local manifest read from the output layout beside it) against its size, SHA-1
// and SHA-256. Reports each step to `out`.
Result<void> verify_published(const std::string& file_or_url, const std::optional<std::string>& public_key,
                              DocumentSource& source, std::ostream& out);

}  // namespace torvane::publish
