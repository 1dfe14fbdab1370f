#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/log.h"
#include "core/paths.h"

namespace torvane {

// The highest sequence verified for each signed document, by kind and address, with the SHA-256
// of the bytes that carried it: data_root/"signed_documents.json", a JSON object
//     {"<record key>": {"sequence": N, "sha256": "<hex>"}, …}
// written atomically (a reader sees the old record or the new). The record key is
// sequence_record_key's. Records of earlier versions were keyed by the address alone; such
// entries still load and are kept as they are, but no longer count: every document they
// recorded lacks the "kind" a signed document now needs, so none of them can be accepted again
// (and an entry that a document of another kind wrote at that address must not block the
// genuine one).
fs::path document_sequences_path(const fs::path& root);

// "<kind> <url>" ("pack https://…/torvane-pack.json"); for an app, "app \"<id>\" <url>", the id
// quoted as a JSON string so that no id and address can make another's key.
std::string sequence_record_key(std::string_view kind, std::string_view app_id, std::string_view url);

// Accepts `sequence` for the document recorded under `key` when it is higher than the one
// recorded, or equal with the same bytes (`sha256`), and records it; refuses a lower one, or the
// same one with other bytes, with a French reason (without the document's name, which the caller
// adds), recording nothing. A record that cannot be read as a JSON object is not silently
// replaced: it is renamed aside ("signed_documents.unreadable-<seconds since the epoch>.json",
// beside it), which `log` says, and the document is recorded in a new one. A record that cannot
// be opened (other than missing) or written fails with the file-system error.
//
// Thread-safe: the read-modify-write runs under a lock held by every caller of this process and
// under an advisory lock on data_root/".signed_documents.lock" against other launcher processes,
// so no entry written by one is lost by another.
Result<void> accept_sequence(const fs::path& root, const std::string& key, uint64_t sequence, const std::string& sha256,
                             const Log& log = {});

}  // namespace torvane
