/*
 * Turns JSON into app manifests and install records, and holds the checks and refusals that go
 * with them. A manifest is decoded from the outside in: the app's own members first, then one
 * download per key of "bin", and the first failure ends the decoding. Fetching passes this
 * decoding to the signed-document code as a callback, so a refused manifest stops there. The
 * functions share no state; ids must pass the plain-name test before the path helpers join them.
 */
#include "appsync/app_manifest.h"

#include "core/fetch_document.h"
#include "core/sha256.h"

namespace torvane {

Result<AppBin> decode_app_bin(const Json& json) {
    JsonObject obj = TRY(JsonObject::from(json, "an app download object"));
    AppBin bin;
    bin.url = TRY(obj.string("url"));
    std::optional<std::string> archive = TRY(obj.nullable_string("archive"));
    // An empty optional equals neither text, so it keeps the SingleFile default, just as "ZIP"
    // does.
    if (archive == "zip") {
        bin.archive = AppPacking::Zip;
    } else if (archive == "tar.gz") {
        bin.archive = AppPacking::TarGz;
    }
    bin.exec = TRY(obj.string("exec"));
    if (obj.has("sha256")) {
        bin.sha256 = TRY(obj.string("sha256"));
        if (!is_sha256_hex(*bin.sha256)) return Error("invalid sha256 (64 hexadecimal digits expected): " + *bin.sha256);
    }
    bin.size = TRY(obj.optional_u64("size"));
    return bin;
}

Result<AppManifest> decode_app_manifest(const Json& json) {
    JsonObject obj = TRY(JsonObject::from(json, "an app manifest object"));
    AppManifest manifest;
    manifest.name = TRY(obj.string("name"));
    manifest.version = TRY(obj.string("version"));
    const Json* bin = TRY(obj.object("bin"));
    for (const auto& [os, entry] : bin->items()) {
        auto decoded = decode_app_bin(entry);
        // One bad entry refuses the whole manifest, even if it is for another system; the wrap
        // says which, for example "bin.linux".
        if (!decoded) return std::move(decoded).error().wrap("bin." + os);
        manifest.bin.emplace(os, std::move(*decoded));
    }
    return manifest;
}

Result<Installed> decode_installed(const Json& json) {
    JsonObject obj = TRY(JsonObject::from(json, "an install record object"));
    Installed record;
    record.version = TRY(obj.string("version"));
    record.exec = TRY(obj.string("exec"));
    return record;
}

std::string encode_installed(const Installed& record) {
    Json json = Json::object();
    json["version"] = record.version;
    json["exec"] = record.exec;
    return dump_compact(json);
}

Result<void> check_signed_app_manifest(const AppManifest& manifest) {
    for (const auto& [os, bin] : manifest.bin) {
        // Both tests are for presence, not value: a size of 0 counts as given. The digest's form
        // was already checked by decode_app_bin.
        if (!bin.sha256 || !bin.size) {
            return Error(std::string(APP_MANIFEST_DOCUMENT) + " refusé : " + manifest.name +
                         " n'a pas d'empreinte « sha256 » et de taille « size » pour son téléchargement (" + os + ")");
        }
    }
    return ok();
}

Result<AppManifest> fetch_app_manifest(const HttpClient& client, const std::string& url, std::string_view id,
                                       const DocumentTrust& trust) {
    // A signed manifest is decoded and checked before its sequence is recorded; an unsigned one as
    // it comes.
    std::optional<AppManifest> manifest;
    auto decode = [&](const Json& json) -> Result<void> {
        auto decoded = decode_app_manifest(json);
        if (!decoded) return decoding_error(url, std::move(decoded).error());
        manifest = std::move(*decoded);
        return ok();
    };
    auto decode_signed = [&](const Json& json) -> Result<void> {
        // Must come first: it returns early on failure, so `manifest` is known to be filled when
        // it is dereferenced below.
        TRY_VOID(decode(json));
        return check_signed_app_manifest(*manifest);
    };
    std::optional<SignedBy> signed_by;
    Json json = TRY(fetch_signed_json(client, trust, url, app_document(id), decode_signed, &signed_by));
    // Still empty only when the callback did not run, so a signed manifest is not decoded twice.
    if (!manifest) TRY_VOID(decode(json));
    // Set last, because decoding assigns a whole new AppManifest and would erase it. It stays
    // empty when no signer was reported.
    manifest->signed_by = std::move(signed_by);
    return std::move(*manifest);
}

bool is_plain_app_id(std::string_view id) {
    // Whole-name comparisons: ".." is refused, while "a..b" passes.
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
}

Error invalid_app_id_error(std::string_view id) {
    return Error("Identifiant d'application invalide : \"" + std::string(id) + "\".");
}

bool is_confined_exec(std::string_view exec) { return is_confined_relative_path(exec); }

Error invalid_exec_error(std::string_view app_name, std::string_view exec) {
    return Error("Chemin d'exécutable refusé pour " + std::string(app_name) + " : \"" + std::string(exec) +
                 "\" sort du dossier de l'application.");
}

// The precondition matters because joining an absolute path replaces the left side: "/x" would
// give "/x", not a directory under apps_dir.
fs::path app_dir(const fs::path& apps_dir, std::string_view id) { return apps_dir / std::string(id); }

fs::path installed_record_path(const fs::path& apps_dir, std::string_view id) {
    return app_dir(apps_dir, id) / "installed.json";
}

}  // namespace torvane
