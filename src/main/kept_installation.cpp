/*
 * Stores the documents of a verified installation as one JSON file, reads them back, and decides
 * whether the kept pack manifest may still be used offline. keep_installation and
 * read_kept_installation must agree on keys and types, since reading fails on the first mismatch.
 * check_kept_pack works on the record already read: it parses the manifest, checks signature and
 * sequence when keys are enforced, then looks at the age. Its refusals are French texts meant to
 * be shown.
 */
#include "main/kept_installation.h"

#include <span>

#include "core/files.h"
#include "core/sha256.h"
#include "modsync/sync_mods.h"
#include "trust/document_sequences.h"
#include "trust/minisign.h"

namespace torvane {

namespace {

constexpr std::string_view FORMAT = "torvane-kept-installation";
// The opening of each refusal below, held as a std::string so that the reasons can be appended
// with +.
const std::string REFUSED = OFFLINE_REFUSED;

// The sequence comes last on purpose: accept_sequence works with the record under the data root,
// so it must not be given a number from a manifest whose signature has not passed.
Result<void> check_signature(const KeptInstallation& kept, const DocumentTrust& trust, const fs::path& root,
                             const Json& manifest) {
    auto refuse = [](const std::string& reason) {
        return Error(REFUSED + "la signature du manifeste du pack conservé ne passe plus (" + reason + ").");
    };
    if (trust.keys->error()) return refuse("clés de confiance illisibles");
    if (kept.pack_signature.empty()) return refuse("aucune signature conservée");
    auto key_id = minisign::signature_key_id(kept.pack_signature);
    if (!key_id) return refuse(key_id.error().message);
    const std::string id_hex = minisign::key_id_hex(*key_id);
    const TrustedKey* known = trust.keys->find(*key_id);
    if (known == nullptr) return refuse("clé inconnue " + id_hex);
    if (known->status == KeyStatus::Revoked) return refuse("clé révoquée " + id_hex);
    // Verifies against the single key named by the signature, already known not to be revoked,
    // rather than trying the whole key set.
    if (auto verified = minisign::verify(kept.pack_manifest, kept.pack_signature, std::span(&known->key, 1)); !verified) {
        return refuse("signature invalide, clé " + id_hex);
    }
    const Json* seq = manifest.contains("sequence") ? &manifest["sequence"] : nullptr;
    // A negative, fractional or textual sequence is refused like an absent one, which also makes
    // the conversion to uint64_t below exact.
    if (seq == nullptr || !seq->is_number_unsigned()) return refuse("numéro de séquence absent");
    // A newer manifest seen since (or other bytes under the same sequence) retires this one.
    if (auto accepted = accept_sequence(root, sequence_record_key("pack", "", kept.pack_url), seq->get<uint64_t>(), sha256_hex(kept.pack_manifest)); !accepted) {
        return refuse(accepted.error().message);
    }
    return ok();
}

}  // namespace

fs::path kept_installation_path(const fs::path& root) { return root / "kept_installation.json"; }

Result<void> keep_installation(const fs::path& root, const KeptInstallation& kept) {
    Json doc = Json::object();
    doc["format"] = FORMAT;
    doc["version"] = 1;
    doc["checked_at"] = static_cast<int64_t>(kept.checked_at);
    doc["pack_url"] = kept.pack_url;
    doc["version_document"] = kept.version_document;
    doc["fabric_profile"] = kept.fabric_profile;
    // Stored as a string and not as nested JSON: the signature and the hash cover the exact bytes,
    // and writing the parsed document out again could change them.
    doc["pack_manifest"] = kept.pack_manifest;
    doc["pack_signature"] = kept.pack_signature;
    doc["digests"] = kept.digests;
    return write_file_atomic(kept_installation_path(root), dump_compact(doc));
}

Result<KeptInstallation> read_kept_installation(const fs::path& root) {
    const fs::path file = kept_installation_path(root);
    const std::string text = TRY(read_file(file));
    const Json json = TRY(parse_json(text));
    const JsonObject doc = TRY(JsonObject::from(json, file.string()));
    // A missing version reads as 0 and is therefore refused like an unknown one.
    if (TRY(doc.string("format")) != FORMAT || TRY(doc.u32_or("version", 0)) != 1) {
        return Error("format inconnu: " + file.string());
    }
    KeptInstallation kept;
    kept.checked_at = static_cast<std::time_t>(TRY(doc.u64("checked_at")));
    kept.pack_url = TRY(doc.string("pack_url"));
    kept.version_document = *TRY(doc.object("version_document"));
    kept.fabric_profile = *TRY(doc.object("fabric_profile"));
    kept.pack_manifest = TRY(doc.string("pack_manifest"));
    kept.pack_signature = TRY(doc.string("pack_signature"));
    // One digest that is not a text fails the whole read, so a caller never gets a partly filled
    // record.
    for (const auto& [path, sha1] : TRY(doc.object("digests"))->items()) kept.digests[path] = TRY(json_string(sha1, path));
    return kept;
}

Result<void> check_kept_pack(const KeptInstallation& kept, const DocumentTrust& trust, const fs::path& root,
                             std::time_t now) {
    auto manifest = parse_json(kept.pack_manifest);
    if (!manifest || !manifest->is_object()) return Error(REFUSED + "le manifeste du pack conservé est illisible.");
    // Without enforced keys the signature and sequence are skipped, but the age limits below still
    // apply.
    if (trust.enforced()) TRY_VOID(check_signature(kept, trust, root, *manifest));
    // Once "expires" is present it alone decides: a value that is not a text or does not parse is
    // refused, with no falling back to the fixed lifetime.
    if (manifest->contains("expires")) {
        const Json& expires = (*manifest)["expires"];
        auto when = expires.is_string() ? parse_rfc3339(expires.get<std::string>())
                                        : Result<std::time_t>(Error("« expires » n'est pas un texte"));
        if (!when) return Error(REFUSED + "la date d'expiration du manifeste du pack conservé est illisible.");
        if (now >= *when) {
            return Error(REFUSED + "le manifeste du pack conservé a expiré le " + local_date_time(*when) + ".");
        }
    } else if (now >= kept.checked_at + KEPT_PACK_LIFETIME) {
        // With checked_at = 1000000 the lifetime of 1209600 seconds ends at 2209600, and that very
        // second is already refused.
        return Error(REFUSED + "aucune vérification en ligne depuis le " + local_date_time(kept.checked_at) +
                     " (14 jours au plus sans connexion).");
    }
    return ok();
}

std::string local_date_time(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    // The format gives 19 bytes in UTF-8, "à" taking two, so the buffer has ample room.
    char text[64];
    std::strftime(text, sizeof text, "%d/%m/%Y à %H:%M", &local);
    return text;
}

}  // namespace torvane
