#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/paths.h"

namespace torvane {

// The highest sequence verified for each signed document, by address, with the SHA-256 of the
// bytes that carried it: data_root/"signed_documents.json", a JSON object
//     {"<address>": {"sequence": N, "sha256": "<hex>"}, …}
// written atomically (a reader sees the old record or the new).
fs::path document_sequences_path(const fs::path& root);

// Accepts `sequence` for the document at `url` when it is higher than the one recorded, or equal
// with the same bytes (`sha256`), and records it; refuses a lower one, or the same one with other
// bytes, with a French reason (without the document's name, which the caller adds), recording
// nothing. A record that cannot be read as JSON is taken as empty (the next accepted document
// rewrites it); one that cannot be written fails with the file-system error.
//
// Thread-safe: the read-modify-write runs under a lock held by every caller of this process and
// under an advisory lock on data_root/".signed_documents.lock" against other launcher processes,
// so no entry written by one is lost by another.
Result<void> accept_sequence(const fs::path& root, const std::string& url, uint64_t sequence, const std::string& sha256);

}  // namespace torvane
