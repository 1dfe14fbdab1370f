#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/paths.h"
#include "publish/document_source.h"

namespace torvane::publish {

// The name of the manifest in the output folder (the launcher reads it at <content>/mods/<this>).
inline constexpr const char* PACK_MANIFEST_NAME = "torvane-pack.json";

struct PackOptions {
    fs::path folder;
    std::string name;
    std::string version;
    std::string base_url;                 // where the output folder will be served, http(s)
    fs::path out;                         // the output folder; must not exist or be empty
    std::optional<std::string> previous;  // the previous manifest (file or URL): its sequence + 1
    std::optional<std::string> expires;   // RFC 3339, "2027-06-30T00:00:00Z"; written as given
    // The public key `previous` is verified with (a .pub file or its base64 line); without it, the
    // keys a launcher of this build trusts (verify_published.h, verification_keys).
    std::optional<std::string> key = std::nullopt;
    // Globs of hidden entries to publish all the same (pack_folder.h, WalkOptions).
    std::vector<std::string> include_hidden = {};
    // Publish a pack without any file (every player's pack files are then deleted).
    bool allow_empty = false;
    // Globs (as include_hidden's) of the files marked "initial": a player gets them only when
    // absent and keeps them as changed since (options.txt, config/**).
    std::vector<std::string> initial = {};
};

struct PackReport {
    uint64_t sequence = 0;
    size_t files = 0;
    uint64_t bytes = 0;
    fs::path manifest;
    // The hidden entries left out, as pack_folder.h lists them.
    std::vector<std::string> skipped;
    // Files marked "initial", and the globs of PackOptions::initial that matched none.
    size_t initial = 0;
    std::vector<std::string> unmatched_initial;
};

// Publishes `options.folder` into `options.out`: each file at "files/<sha256>/<name>" (an address
// derived from its content, so a cache can never serve another body under it) and the manifest
// "torvane-pack.json": kind "pack", name, version, sequence (the previous one + 1, else 1),
// expires when given, and per file path, url, sha1, sha256 and size, and "initial": true for a
// file that PackOptions::initial matches, in path order. The previous
// manifest is verified by its signature beside it (see PackOptions::key) before its sequence is
// taken; one at MAX_DOCUMENT_SEQUENCE is refused (a sequence never wraps). The files are copied
// and hashed in one pass, so the digests are those of the copies. The output is built in a
// temporary folder beside `out` and renamed into place only when complete: after an error nothing
// is left there, and what a killed run left there is removed by the next run into the same `out`.
// A folder without any file to publish is refused unless `allow_empty`. Errors are French, one
// line; `now` (seconds since the epoch) judges `expires`.
Result<PackReport> publish_pack(const PackOptions& options, DocumentSource& source, int64_t now);

// The sequence a document carries: its "sequence" member, 0 when absent. Errors (naming `where`):
// not a JSON object, a sequence that is not a non-negative integer.
Result<uint64_t> document_sequence(const std::string& text, const std::string& where);

// The base URL without its trailing "/"; an error unless it is http(s) without query or fragment.
Result<std::string> normalise_base_url(std::string_view url);

}  // namespace torvane::publish
