#include "publish/signing.h"

#include <array>

#include "core/files.h"
#include "core/minisign.h"
#include "core/signed_document.h"
#include "publish/key_files.h"
#include "publish/publish_pack.h"

namespace torvane::publish {
namespace {

// The trusted comment minisign itself writes, so both tools' signatures read alike; the name's
// control characters become spaces (the comment is one line).
std::string trusted_comment(const fs::path& file, int64_t now) {
    std::string name = file.filename().string();
    for (char& c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    return "timestamp:" + std::to_string(now) + "\tfile:" + name + "\thashed";
}

}  // namespace

Result<uint64_t> check_signable(const std::string& text, const fs::path& file, int64_t now) {
    const std::string where = file.string();
    uint64_t sequence = TRY(document_sequence(text, where));
    if (sequence == 0) {
        return Error(where + " n'a pas de « sequence » : ajoutez-lui un entier qui croît à chaque publication");
    }
    auto json = parse_json(text);
    if (auto it = json->find("expires"); it != json->end()) {
        auto when = it->is_string() ? parse_rfc3339(it->get<std::string>()) : Result<std::time_t>(Error("pas un texte"));
        if (!when) return Error("« expires » invalide dans " + where + " (attendu : AAAA-MM-JJTHH:MM:SSZ, en UTC)");
        if (*when <= now) return Error("« expires » est déjà passé dans " + where);
    }
    return sequence;
}

Result<SignedFile> sign_document(const fs::path& file, const fs::path& secret_key, int64_t now) {
    auto text = read_file(file);
    if (!text) return Error("document illisible : " + file.string(), text.error());
    SignedFile out;
    out.sequence = TRY(check_signable(*text, file, now));
    SecretKey key = TRY(load_secret_key(secret_key));
    std::string signature = TRY(minisign::sign(key.seed(), key.key_id(), *text, trusted_comment(file, now)));
    out.signature_path = file.string() + ".minisig";
    TRY_VOID(write_file_atomic(out.signature_path, signature, AtomicWriteOptions{true, 0644}));

    // Read back what now stands on disk: the document as it is at this moment and the signature
    // as written.
    auto document_now = read_file(file);
    auto signature_now = read_file(out.signature_path);
    Result<minisign::Verified> checked = Error("relecture impossible");
    if (document_now && signature_now) {
        const std::array<minisign::PublicKey, 1> keys{key.public_key()};
        checked = minisign::verify(*document_now, *signature_now, keys);
    }
    if (!checked) {
        std::error_code ec;
        fs::remove(out.signature_path, ec);
        return Error("la signature écrite ne se vérifie pas (le document a-t-il changé pendant la signature ?) : " +
                         file.string(),
                     checked.error());
    }
    out.key_id = key.key_id_hex();
    return out;
}

}  // namespace torvane::publish
