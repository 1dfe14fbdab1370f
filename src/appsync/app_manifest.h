#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/paths.h"
#include "trust/signed_document.h"

namespace torvane {

// How a companion app download is packed. Only the exact texts "zip" and "tar.gz" name an
// archive; anything else (other spellings included) is a single file.
enum class AppPacking { SingleFile, Zip, TarGz };

// One download of an app for one operating system.
struct AppBin {
    std::string url;
    AppPacking archive = AppPacking::SingleFile;
    // What to run, relative to the app directory: an executable file or a ".app" bundle. Not
    // checked when decoding: install_app refuses one that would leave the app directory.
    std::string exec;
    // The download's SHA-256 (64 hexadecimal digits) and size in bytes: checked when given, and
    // required by a build that trusts keys (the manifest's signature covers the program only
    // through them).
    std::optional<std::string> sha256;
    std::optional<uint64_t> size;
};

// The maker's manifest of one companion app.
struct AppManifest {
    std::string name;
    std::string version;
    std::map<std::string, AppBin> bin;  // by operating-system key ("macos", "linux")
    // Set by fetch_app_manifest when the manifest was verified by its signature.
    std::optional<SignedBy> signed_by;
};

// The install record "installed.json" of an app directory.
struct Installed {
    std::string version;
    std::string exec;
};

// Strict decoders: required members present with their JSON types; other members ignored.
Result<AppBin> decode_app_bin(const Json& json);
Result<AppManifest> decode_app_manifest(const Json& json);
Result<Installed> decode_installed(const Json& json);
// Compact JSON {"version","exec"} in this order.
std::string encode_installed(const Installed& record);

// GET `url` and decode it as the AppManifest of the app `id`. Errors are the HTTP client's or the
// JSON reader's, or, when `trust` is enforced, the refusal of its signature (trust/signed_document.h:
// it must say {"kind": "app", "id": id}), before it is decoded; a signed manifest is also refused
// by check_signed_app_manifest, all before its sequence is recorded.
Result<AppManifest> fetch_app_manifest(const HttpClient& client, const std::string& url, std::string_view id,
                                       const DocumentTrust& trust);

// How an app manifest is named in the refusals of its signature.
inline constexpr const char* APP_MANIFEST_DOCUMENT = "Manifeste d'application";

// What the signed manifest of the app `id` must say it is: {"kind": "app", "id": id}.
inline ExpectedDocument app_document(std::string_view id) { return {"app", std::string(id), APP_MANIFEST_DOCUMENT}; }

// What a signed manifest must give beyond decoding: the "sha256" and "size" of every download
// (the signature covers the programs only through them). The refusal names the app and the key.
Result<void> check_signed_app_manifest(const AppManifest& manifest);

// True for a single plain directory name: not empty, not "." or "..", no '/' and no NUL. An id
// of any other form is never joined to a path.
bool is_plain_app_id(std::string_view id);
// The refusal of an id that is not a plain directory name.
Error invalid_app_id_error(std::string_view id);

// True when `exec` is a relative path that stays inside the app directory.
bool is_confined_exec(std::string_view exec);
// The refusal of an `exec` that would leave the app directory.
Error invalid_exec_error(std::string_view app_name, std::string_view exec);

// apps_dir/id. REQUIRES: is_plain_app_id(id).
fs::path app_dir(const fs::path& apps_dir, std::string_view id);
fs::path installed_record_path(const fs::path& apps_dir, std::string_view id);

}  // namespace torvane
