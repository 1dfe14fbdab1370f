#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/trusted_keys.h"

namespace torvane {

// Who vouched for a document that passed verify_document.
struct SignedBy {
    std::string key_id;  // 16 hexadecimal digits, as minisign prints it
    uint64_t sequence = 0;
    std::string trusted_comment;
};

// What a signed document is checked against.
struct DocumentTrust {
    // The build's keys by default; tests give their own.
    std::shared_ptr<const TrustedKeys> keys = TrustedKeys::of_build();
    // The data root: the record of the highest sequence seen lives there.
    fs::path root = {};
    // Called after each document is verified (the self-check prints a line). Any thread.
    std::function<void(std::string_view document, const SignedBy&)> on_verified = {};

    // False for a build that trusts no key: documents are then taken as they come, unsigned.
    bool enforced() const { return keys && !keys->empty(); }
};

// Checks a document fetched from `url` (its exact bytes `body`) before anything is done with it,
// when `trust` is enforced; otherwise returns nullopt at once, without any request. `document`
// names it in the refusals ("Manifeste du pack", …).
//
// In order: GETs url + ".minisig" with `client`; refuses a missing, unreadable or malformed
// signature, one made by a revoked or an unknown key, or one that does not match the bytes; then
// reads the document as JSON (a body that is not JSON fails with decoding_error, like an
// unsigned document would), refuses a missing or invalid "sequence" (an unsigned integer) and a
// past or unreadable "expires" (UTC, RFC 3339); then accepts the sequence against the record of
// the data root (core/document_sequences.h), which refuses an older one or the same one with
// other bytes. Each refusal is "<document> refusé : <reason> (<url>)", the reason naming the key
// id when it is known. A verified document is logged to the client's support log with its key.
Result<std::optional<SignedBy>> verify_document(const HttpClient& client, const DocumentTrust& trust,
                                                const std::string& url, std::string_view body, std::string_view document);

// fetch_json (core/fetch_document.h) of `url`, with verify_document between the body's arrival and
// its parsing. `signed_by`, when given, receives the signer (nullopt for an unsigned build).
Result<Json> fetch_signed_json(const HttpClient& client, const DocumentTrust& trust, const std::string& url,
                               std::string_view document, std::optional<SignedBy>* signed_by = nullptr);

// An RFC 3339 date and time ("2027-01-31T12:00:00Z", fractions of a second and a numeric offset
// allowed) as seconds since the epoch.
Result<std::time_t> parse_rfc3339(std::string_view text);

}  // namespace torvane
