/*
 * Turns a JSON document into a signed publication and checks the result from disk. sign_document
 * settles the exact text first, adding a kind through with_kind if asked, and passes it to
 * check_signable before the secret key is loaded. The signature covers the text held in memory, so
 * the closing check reads both files again to learn whether the disk still agrees. Most steps
 * leave through TRY at the first error, which makes their order decide both which message the user
 * sees and what has been written by then.
 */
#include "publish/signing.h"

#include <array>

#include "appsync/app_manifest.h"
#include "core/download.h"
#include "core/files.h"
#include "main/catalogue.h"
#include "modsync/pack.h"
#include "publish/key_files.h"
#include "publish/publish_pack.h"
#include "trust/minisign.h"
#include "trust/signed_document.h"

namespace torvane::publish {
namespace {

// The trusted comment minisign itself writes, so both tools' signatures read alike; the name's
// control characters become spaces (the comment is one line).
std::string trusted_comment(const fs::path& file, int64_t now) {
    // Only the last path component is kept: /srv/a.json signed at 1800000000 gives
    // "timestamp:1800000000", "file:a.json" and "hashed", separated by tabs.
    std::string name = file.filename().string();
    for (char& c : name) {
        // The cast matters where char is signed: the bytes of an accented UTF-8 name would be
        // negative, hence below 0x20, and be blanked. A tab in the name is replaced too, so it
        // cannot pass for a field separator.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    return "timestamp:" + std::to_string(now) + "\tfile:" + name + "\thashed";
}

}  // namespace

Result<DocumentFacts> check_signable(const std::string& text, const std::string& where, std::optional<int64_t> now) {
    DocumentFacts facts;
    facts.sequence = TRY(document_sequence(text, where));
    // Zero stands for a missing sequence: {"servers":[]} ends here.
    if (facts.sequence == 0) {
        return Error(where + " n'a pas de « sequence » : ajoutez-lui un entier qui croît à chaque publication");
    }
    if (facts.sequence > MAX_DOCUMENT_SEQUENCE) {
        return Error("« sequence » trop grande dans " + where + " : " + std::to_string(facts.sequence) + " (au plus " +
                     std::to_string(MAX_DOCUMENT_SEQUENCE) + ")");
    }
    // Dereferenced without a test, so this must stay after document_sequence, which has already
    // failed on text that is not a JSON object.
    const Json json = *parse_json(text);
    // Without `now` the whole block is skipped, the format of "expires" included.
    if (auto it = json.find("expires"); now && it != json.end()) {
        // A value that is not a string becomes an error here so that it shares the message for a
        // malformed date.
        auto when = it->is_string() ? parse_rfc3339(it->get<std::string>()) : Result<std::time_t>(Error("pas un texte"));
        if (!when) return Error("« expires » invalide dans " + where + " (attendu : AAAA-MM-JJTHH:MM:SSZ, en UTC)");
        // The bound is strict: at 1800000000, an expiry of that same second is refused and one
        // second later passes.
        if (*when <= *now) return Error("« expires » est déjà passé dans " + where);
    }
    const auto kind = json.find("kind");
    if (kind == json.end() || !kind->is_string()) {
        return Error(where + " n'a pas de « kind » : le launcher le refuserait (sign --kind pack|catalogue|app l'ajoute)");
    }
    facts.kind = kind->get<std::string>();
    if (facts.kind == "pack") {
        auto pack = Pack::from_json(json);
        if (!pack) return Error("manifeste du pack illisible : " + where, pack.error());
        for (const Mod& mod : pack->mods) {
            if (!mod.path_is_confined()) return Error("chemin refusé dans " + where + " (hors du dossier du jeu) : " + mod.shown_path());
            // "size" is optional, and an entry without one passes. A size equal to the cap is
            // accepted.
            if (mod.size && *mod.size > MAX_FILE_BYTES) {
                return Error("fichier trop gros dans " + where + " : « " + mod.shown_path() + " » (" +
                             std::to_string(*mod.size) + " octets ; le launcher refuse tout fichier de plus de " +
                             std::to_string(MAX_FILE_BYTES) + " octets)");
            }
        }
    } else if (facts.kind == "catalogue") {
        auto servers = decode_servers_file(json);
        if (!servers) return Error("catalogue illisible : " + where, servers.error());
    } else if (facts.kind == "app") {
        const auto id = json.find("id");
        if (id == json.end() || !id->is_string() || !is_plain_app_id(id->get<std::string>())) {
            return Error(where + " : un manifeste d'application nomme son application dans « id » (sign --kind app --id ID)");
        }
        facts.app_id = id->get<std::string>();
        auto manifest = decode_app_manifest(json);
        if (!manifest) return Error("manifeste d'application illisible : " + where, manifest.error());
        // Decoding alone is not enough: a download with "url", "exec" and "size" but no "sha256"
        // decodes, and is refused here.
        if (auto complete = check_signed_app_manifest(*manifest); !complete) {
            return Error(where + " : le launcher le refuserait", complete.error());
        }
    } else {
        return Error(where + " : « kind » inconnu : « " + facts.kind + " » (attendu : pack, catalogue ou app)");
    }
    return facts;
}

namespace {

// `text` with "kind" (and an app's "id") as its first members, when it has no kind; an error when
// it names another.
Result<std::string> with_kind(const std::string& text, const std::string& where, const KindToAdd& add) {
    // Returning the text unchanged tells sign_document that there is nothing to rewrite.
    auto json = parse_json(text);
    if (!json || !json->is_object()) return text;  // check_signable says what is wrong
    if (auto kind = json->find("kind"); kind != json->end()) {
        if (*kind != add.kind) return Error(where + " a déjà « kind » : " + kind->dump() + ", pas « " + add.kind + " »");
        return text;
    }
    if (add.kind == "app" && add.app_id.empty() && !json->contains("id")) {
        return Error("sign --kind app : donnez aussi --id (l'identifiant de l'application dans le catalogue)");
    }
    // Members keep their insertion order, so "kind" and then "id" have to be set before the rest
    // is copied.
    Json out = Json::object();
    out["kind"] = add.kind;
    if (add.kind == "app" && !add.app_id.empty()) {
        if (auto id = json->find("id"); id != json->end() && *id != add.app_id) {
            return Error(where + " a déjà « id » : " + id->dump() + ", pas « " + add.app_id + " »");
        }
        out["id"] = add.app_id;
    }
    for (const auto& [key, value] : json->items()) {
        // Skips the "id" set above; when no id was given, the document's own is copied in its
        // usual place.
        if (!out.contains(key)) out[key] = value;
    }
    return dump_pretty(out) + "\n";
}

}  // namespace

Result<SignedFile> sign_document(const fs::path& file, const fs::path& secret_key, int64_t now,
                                 const std::optional<KindToAdd>& add_kind, std::ostream* warnings) {
    auto text = read_file(file);
    if (!text) return Error("document illisible : " + file.string(), text.error());
    if (add_kind) {
        std::string kinded = TRY(with_kind(*text, file.string(), *add_kind));
        if (kinded != *text) {
            // Checked before the file is rewritten: a document refused stays as it was.
            TRY_VOID(check_signable(kinded, file.string(), now));
            std::error_code ec;
            // Read before the write replaces the file, so that the new one keeps its permissions;
            // 0644 serves if they cannot be read.
            const auto mode = fs::status(file, ec).permissions();
            TRY_VOID(write_file_atomic(file, kinded, AtomicWriteOptions{true, ec ? 0644u : static_cast<unsigned>(mode)}));
            *text = std::move(kinded);
        }
    }
    SignedFile out;
    const DocumentFacts facts = TRY(check_signable(*text, file.string(), now));
    out.sequence = facts.sequence;
    out.kind = facts.kind;
    SecretKey key = TRY(load_secret_key(secret_key, warnings));
    std::string signature = TRY(minisign::sign(key.seed(), key.key_id(), *text, trusted_comment(file, now)));
    out.signature_path = file.string() + ".minisig";
    TRY_VOID(write_file_atomic(out.signature_path, signature, AtomicWriteOptions{true, 0644}));

    // Read back what now stands on disk: the document as it is at this moment and the signature
    // as written.
    auto document_now = read_file(file);
    auto signature_now = read_file(out.signature_path);
    // Starts as a failure, so a file that cannot be read back goes through the same removal as a
    // bad signature.
    Result<minisign::Verified> checked = Error("relecture impossible");
    if (document_now && signature_now) {
        const std::array<minisign::PublicKey, 1> keys{key.public_key()};
        checked = minisign::verify(*document_now, *signature_now, keys);
    }
    if (!checked) {
        std::error_code ec;
        // The error_code overload does not throw, so a failed removal does not hide the
        // verification error returned below.
        fs::remove(out.signature_path, ec);
        return Error("la signature écrite ne se vérifie pas (le document a-t-il changé pendant la signature ?) : " +
                         file.string(),
                     checked.error());
    }
    out.key_id = key.key_id_hex();
    return out;
}

}  // namespace torvane::publish
