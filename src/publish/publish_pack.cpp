#include "publish/publish_pack.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include "core/files.h"
#include "core/http_client.h"
#include "publish/file_digests.h"
#include "publish/pack_folder.h"
#include "publish/verify_published.h"
#include "trust/signed_document.h"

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

// The sequence of the previous manifest, once its signature is verified: a manifest that anyone
// could have written must not number the next one (a sequence near the limit would leave players
// unable to take any later pack).
Result<uint64_t> previous_sequence(const std::string& previous, const std::optional<std::string>& key,
                                   DocumentSource& source) {
    auto text = source.read_required(previous);
    if (!text) return Error("manifeste précédent illisible : " + previous, text.error());
    auto keys = verification_keys(key);
    if (!keys) return Error("manifeste précédent non vérifiable : " + previous, keys.error());
    auto signed_by = verify_signature_beside(previous, *text, **keys, source);
    if (!signed_by) return Error("manifeste précédent refusé : " + previous, signed_by.error());
    // One published before documents named their kind has none; one of another kind is not a pack.
    if (auto json = parse_json(*text); json && json->is_object()) {
        if (auto kind = json->find("kind"); kind != json->end() && *kind != "pack") {
            return Error("manifeste précédent refusé : " + previous + " n'est pas un manifeste de pack (« kind » : " +
                         kind->dump() + ")");
        }
    }
    const uint64_t sequence = TRY(document_sequence(*text, previous));
    if (sequence >= MAX_DOCUMENT_SEQUENCE) {
        return Error("le manifeste précédent est à la séquence " + std::to_string(sequence) + ", la plus haute permise (" +
                     std::to_string(MAX_DOCUMENT_SEQUENCE) + ") : aucun pack ne peut la suivre");
    }
    return sequence;
}

// Removes what an interrupted run into `out` left beside it: its staging folders
// (".<out name>.torvane-part-<pid>-<random>") whose process is gone. Best effort.
void remove_leftovers(const fs::path& out) {
    const std::string prefix = "." + out.filename().string() + ".torvane-part-";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(out.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(prefix) || !is_temp_name(name)) continue;
        const std::string rest = name.substr(prefix.size());
        const size_t dash = rest.find('-');
        if (dash == 0 || dash == std::string::npos || dash > 9 ||
            rest.find_first_not_of("0123456789") != dash) {
            continue;
        }
        const pid_t pid = static_cast<pid_t>(std::strtol(rest.c_str(), nullptr, 10));
        // A run still going (or this one) keeps its own.
        if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
        std::error_code rm;
        fs::remove_all(entry.path(), rm);
    }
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
    if (options.previous) sequence = TRY(previous_sequence(*options.previous, options.key, source)) + 1;
    PackReport report;
    std::vector<FolderFile> files =
        TRY(walk_pack_folder(options.folder, WalkOptions{options.include_hidden, &report.skipped}));
    if (files.empty() && !options.allow_empty) {
        return Error("le dossier du pack ne contient aucun fichier à publier : " + options.folder.string() +
                     " (un pack vide supprime les fichiers du pack chez chaque joueur ; --allow-empty pour le publier)");
    }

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

    remove_leftovers(fs::absolute(options.out));
    StagingDir staging = TRY(StagingDir::create(fs::absolute(options.out)));
    Json mods = Json::array();
    report.sequence = sequence;
    for (const std::string& glob : options.initial) {
        const bool used = std::any_of(files.begin(), files.end(),
                                      [&](const FolderFile& f) { return matches_any_glob(f.path, {glob}); });
        if (!used) report.unmatched_initial.push_back(glob);
    }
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
        if (matches_any_glob(file.path, options.initial)) {
            mods.back()["initial"] = true;
            report.initial += 1;
        }
        report.files += 1;
        report.bytes += digests.size();
    }
    Json manifest = Json::object();
    manifest["kind"] = "pack";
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
