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
#include "trust/trusted_keys.h"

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

// The highest sequence a published document carries: 2^53 - 1, the largest integer every JSON
// reader holds exactly. The publishing tool never writes a higher one, so none ever wraps.
inline constexpr uint64_t MAX_DOCUMENT_SEQUENCE = (uint64_t{1} << 53) - 1;

// What the launcher asked for. Every signed document names what it is inside its signed bytes: a
// member "kind" ("pack", "catalogue" or "app") and, for an app manifest, the app's "id". A
// signature binds the bytes to the key, not to the address they were served at: without these, a
// host could serve one genuine signed document in place of another.
struct ExpectedDocument {
    std::string kind;    // "pack", "catalogue" or "app"
    std::string app_id;  // for "app": the id the launcher asked for
    std::string name;    // how refusals name the document ("Manifeste du pack", …)
};

// Decodes a verified document the way its user will (every member it reads, the rules a signed
// one must also meet), before its sequence is recorded. Its error is passed on unchanged.
using DocumentCheck = std::function<Result<void>(const Json&)>;

// Checks a document fetched from `url` (its exact bytes `body`) before anything is done with it,
// when `trust` is enforced; otherwise returns nullopt at once, without any request (the caller
// then decodes it as it comes).
//
// In order: GETs url + ".minisig" with `client`; refuses a missing, unreadable or malformed
// signature, one made by a revoked or an unknown key, or one that does not match the bytes; then
// reads the document as JSON (a body that is not JSON fails with decoding_error, like an
// unsigned document would); refuses a document whose "kind" is missing or not `expected.kind`
// (and for an app, whose "id" is not `expected.app_id`), a missing or invalid "sequence" (an
// unsigned integer) and a past or unreadable "expires" (UTC, RFC 3339); runs `check`; only then
// accepts the sequence against the record of the data root under the document's kind, app id and
// address (trust/document_sequences.h), which refuses an older one or the same one with other
// bytes. Nothing is recorded for a refused document. Each refusal is "<expected.name> refusé :
// <reason> (<url>)", the reason naming the key id when it is known; every failure is logged to
// the client's support log, and a verified document with its key.
Result<std::optional<SignedBy>> verify_document(const HttpClient& client, const DocumentTrust& trust,
                                                const std::string& url, std::string_view body,
                                                const ExpectedDocument& expected, const DocumentCheck& check = {});

// fetch_json (core/fetch_document.h) of `url`, with verify_document (and `check`) between the
// body's arrival and its parsing. `signed_by`, when given, receives the signer (nullopt for an
// unsigned build, where `check` is not run: the caller decodes what it gets).
Result<Json> fetch_signed_json(const HttpClient& client, const DocumentTrust& trust, const std::string& url,
                               const ExpectedDocument& expected, const DocumentCheck& check = {},
                               std::optional<SignedBy>* signed_by = nullptr);

// An RFC 3339 date and time ("2027-01-31T12:00:00Z", fractions of a second and a numeric offset
// allowed) as seconds since the epoch.
Result<std::time_t> parse_rfc3339(std::string_view text);

}  // namespace torvane
