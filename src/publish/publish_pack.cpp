#include "publish/publish_pack.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <ctime>

#include "core/files.h"
#include "core/http_client.h"
#include "core/signed_document.h"
#include "publish/file_digests.h"
#include "publish/pack_folder.h"

namespace torvane::publish {
namespace {

// Copies `source` into a new file `target`, returning the digests of the bytes written.
Result<void> copy_and_hash(const fs::path& source, const fs::path& target, FileDigests& digests) {
    TempFile out = TRY(TempFile::create(target, 0644));
    Result<void> written = ok();
    TRY_VOID(read_file_blocks(source, [&](std::string_view block) {
        digests.update(block);
        if (written) written = out.write(block.data(), block.size());
    }));
    TRY_VOID(written);
    digests.finish();
    return out.commit();
}

// The last component of a pack path as one segment of an address: everything but RFC 3986's
// unreserved characters percent-encoded (a space is %20 in a path, never "+").
std::string url_name(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (char c : path.substr(path.rfind('/') + 1)) {
        unsigned char u = static_cast<unsigned char>(c);
        if (std::isalnum(u) != 0 && u < 0x80) {
            out += c;
        } else if (c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 0xf];
        }
    }
    return out;
}

}  // namespace

Result<std::string> normalise_base_url(std::string_view url) {
    std::string u(url);
    while (u.ends_with('/')) u.pop_back();
    if (!DocumentSource::is_url(u) || u.find_first_of("?# ") != std::string::npos || u.size() <= 8) {
        return Error("adresse de base invalide : « " + std::string(url) +
                     " » (attendu : http(s)://hôte/chemin, sans requête ni fragment)");
    }
    return u;
}

Result<uint64_t> document_sequence(const std::string& text, const std::string& where) {
    auto json = parse_json(text);
    if (!json) return Error(where + " n'est pas du JSON valide", json.error());
    auto object = JsonObject::from(*json, "document");
    if (!object) return Error(where + " n'est pas un objet JSON");
    auto sequence = object->optional_u64("sequence");
    if (!sequence) return Error("« sequence » invalide dans " + where + " (attendu : un entier positif)");
    return sequence->value_or(0);
}

Result<PackReport> publish_pack(const PackOptions& options, DocumentSource& source, int64_t now) {
    const std::string base = TRY(normalise_base_url(options.base_url));
    if (options.name.empty()) return Error("--name est vide");
    if (options.version.empty()) return Error("--version est vide");
    if (options.expires) {
        auto when = parse_rfc3339(*options.expires);
        if (!when) return Error("--expires invalide : « " + *options.expires + " » (attendu : AAAA-MM-JJTHH:MM:SSZ, en UTC)");
        if (*when <= now) return Error("--expires est déjà passé : " + *options.expires);
    }
    uint64_t sequence = 1;
    if (options.previous) {
        auto text = source.read_required(*options.previous);
        if (!text) return Error("manifeste précédent illisible : " + *options.previous, text.error());
        sequence = TRY(document_sequence(*text, *options.previous)) + 1;
    }
    std::vector<FolderFile> files = TRY(walk_pack_folder(options.folder));

    // The output folder: absent or empty, so a publication never mixes with an older one.
    std::error_code ec;
    if (fs::exists(fs::symlink_status(options.out, ec))) {
        if (!fs::is_directory(fs::symlink_status(options.out, ec)) || !fs::is_empty(options.out, ec) || ec) {
            return Error("le dossier de sortie existe et n'est pas vide : " + options.out.string());
        }
    }
    // The output must not lie inside the folder it publishes (it would publish itself next time).
    fs::path folder_abs = fs::weakly_canonical(fs::absolute(options.folder), ec);
    fs::path out_abs = fs::weakly_canonical(fs::absolute(options.out), ec);
    fs::path out_in_folder = out_abs.lexically_relative(folder_abs);
    if (!ec && !out_in_folder.empty() && *out_in_folder.begin() != "..") {
        return Error("le dossier de sortie est dans le dossier du pack : " + options.out.string());
    }

    StagingDir staging = TRY(StagingDir::create(fs::absolute(options.out)));
    Json mods = Json::array();
    PackReport report;
    report.sequence = sequence;
    for (const FolderFile& file : files) {
        // The address depends on the digest, known only once the file is read: hash into a
        // temporary, then move it under its digest.
        const fs::path scratch = staging.path() / "files" / "incoming";
        if (!fs::create_directories(scratch.parent_path(), ec) && ec) {
            return Error::from_errc("création de", scratch.parent_path().string(), ec);
        }
        FileDigests digests;
        auto copied = copy_and_hash(file.source, scratch, digests);
        if (!copied) return Error("copie de « " + file.path + " » impossible", copied.error());
        const std::string name = file.path.substr(file.path.rfind('/') + 1);
        const fs::path dir = staging.path() / "files" / digests.sha256();
        fs::create_directories(dir, ec);
        if (ec) return Error::from_errc("création de", dir.string(), ec);
        fs::rename(scratch, dir / name, ec);
        if (ec) return Error::from_errc("rename", (dir / name).string(), ec);
        mods.push_back(Json{{"path", file.path},
                            {"url", base + "/files/" + digests.sha256() + "/" + url_name(file.path)},
                            {"sha1", digests.sha1()},
                            {"sha256", digests.sha256()},
                            {"size", digests.size()}});
        report.files += 1;
        report.bytes += digests.size();
    }
    Json manifest = Json::object();
    manifest["name"] = options.name;
    manifest["version"] = options.version;
    manifest["sequence"] = sequence;
    if (options.expires) manifest["expires"] = *options.expires;
    manifest["mods"] = std::move(mods);
    TRY_VOID(write_file_atomic(staging.path() / PACK_MANIFEST_NAME, dump_pretty(manifest) + "\n"));
    // An empty output folder is replaced by the complete one.
    TRY_VOID(staging.commit());
    report.manifest = options.out / PACK_MANIFEST_NAME;
    return report;
}

}  // namespace torvane::publish
