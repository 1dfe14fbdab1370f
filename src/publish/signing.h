#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/paths.h"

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

// What the launcher demands of a signed document, checked before signing: a JSON object with a
// "sequence" of at least 1, and an "expires" (if any) well-formed and still to come at `now`.
// Returns the sequence. Errors name `file`.
Result<uint64_t> check_signable(const std::string& text, const fs::path& file, int64_t now);

}  // namespace torvane::publish
