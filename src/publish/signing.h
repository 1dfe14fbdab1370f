#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "core/error.h"
#include "core/paths.h"

namespace torvane::publish {

struct SignedFile {
    fs::path signature_path;
    std::string key_id;
    uint64_t sequence = 0;
    std::string kind;
};

// What a signed document says it is.
struct DocumentFacts {
    std::string kind;    // "pack", "catalogue" or "app"
    std::string app_id;  // for "app"
    uint64_t sequence = 0;
};

// The kind to give a document that lacks one, before signing it (sign --kind, --id).
struct KindToAdd {
    std::string kind;
    std::string app_id;  // for "app"
};

// Signs any published document (pack, app manifest, catalogue) with a secret key file: writes
// FILE.minisig (minisign's prehashed form; the trusted comment holds the time and the file's name),
// then reads both files again and verifies the signature with the key's public half before it
// returns, so a document changed meanwhile or a bad write is an error, never a wrong signature
// left in place. A document without "kind" gets `add_kind`'s ("kind" and, for an app, "id" as its
// first members, the file rewritten pretty-printed) before anything else; one that has a kind
// other than `add_kind`'s is refused. Refused before any key is opened: what check_signable
// refuses. Warnings (a key file others can read) go to `warnings`.
Result<SignedFile> sign_document(const fs::path& file, const fs::path& secret_key, int64_t now,
                                 const std::optional<KindToAdd>& add_kind = std::nullopt,
                                 std::ostream* warnings = nullptr);

// What the launcher demands of a signed document, checked before signing: a JSON object naming
// its "kind" ("pack", "catalogue" or "app" with the app's "id", a plain name), with a "sequence"
// from 1 to MAX_DOCUMENT_SEQUENCE, an "expires" (if any) well-formed and still to come at `now`
// (unless `now` is nullopt), and the content the launcher requires of that kind, decoded as it
// decodes it: a pack's entries (paths that stay in the game directory, no file over the
// launcher's cap), a catalogue's servers, an app manifest's downloads each with "sha256" and
// "size". Errors name `file`.
Result<DocumentFacts> check_signable(const std::string& text, const std::string& file, std::optional<int64_t> now);

}  // namespace torvane::publish
