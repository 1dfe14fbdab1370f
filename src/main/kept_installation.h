#pragma once

#include <ctime>
#include <map>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "core/paths.h"
#include "trust/signed_document.h"

namespace torvane {

// The documents of the last installation that was verified online, so that a play can go on from
// it when a document's host cannot be reached. "kept_installation.json" under the data root,
// written whole by every successful online preparation:
//   {"format":"torvane-kept-installation","version":1,"checked_at":<seconds since the epoch>,
//    "pack_url":"<the manifest's address>",
//    "version_document":{…},"fabric_profile":{…},"pack_manifest":"<the manifest's bytes>",
//    "pack_signature":"<its .minisig, or empty>","digests":{"libraries/…":"<sha1>",…}}
// "digests" holds the files of the installation whose documents give no digest, as they were at
// that check.
struct KeptInstallation {
    std::time_t checked_at = 0;
    std::string pack_url;  // where the pack manifest came from (its sequence is recorded by address)
    Json version_document;
    Json fabric_profile;
    std::string pack_manifest;
    std::string pack_signature;  // empty when the manifest was not verified (a build without keys)
    std::map<std::string, std::string> digests;
};

fs::path kept_installation_path(const fs::path& root);

Result<void> keep_installation(const fs::path& root, const KeptInstallation& kept);

// The kept installation; an error when there is none or it cannot be read.
Result<KeptInstallation> read_kept_installation(const fs::path& root);

// How long a kept pack manifest without "expires" may be used without an online check.
inline constexpr std::time_t KEPT_PACK_LIFETIME = 14 * 24 * 3600;

// Checks a kept pack manifest before an offline start: with keys enforced, its signature against
// the keys and the data root's sequence record for its address; its "expires", or without one
// `checked_at` + KEPT_PACK_LIFETIME, against `now`. The refusal names what failed and since when.
Result<void> check_kept_pack(const KeptInstallation& kept, const DocumentTrust& trust, const fs::path& root,
                             std::time_t now);

// "18/12/2026 à 14:02", in local time.
std::string local_date_time(std::time_t when);

}  // namespace torvane
