/*
 * Checks a document that is already published, or laid out on disk, and reports each step on a
 * stream. verify_published settles the keys first, reads the document once, and passes that one
 * body through the kind's checks and then the signature: verify_document for an address,
 * verify_signature_beside for a local file. A pack manifest is parsed only after both have passed,
 * and each file it lists then runs through a fresh DigestSink, whether it comes from the network
 * or from disk. A failure before the files ends the check at once, while bad files are counted and
 * listed together.
 */
#include "publish/verify_published.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <span>

#include "core/download.h"
#include "core/files.h"
#include "core/http_client.h"
#include "core/sha1.h"
#include "modsync/pack.h"
#include "publish/file_digests.h"
#include "publish/publish_pack.h"
#include "publish/signing.h"
#include "trust/minisign.h"
#include "trust/signed_document.h"
#include "trust/trusted_keys.h"

namespace torvane::publish {
namespace {

// A directory under $TMPDIR removed with its content when the object goes away.
class ScratchDir {
public:
    ScratchDir() = default;
    // Not copyable: two objects holding the same path would each remove the directory, the first
    // one while the other still uses it.
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        std::error_code ec;
        // The path stays empty until create() succeeds, so a failed creation removes nothing.
        // Removal errors go to `ec` and are dropped, since a destructor has no way to return them.
        if (!m_path.empty()) fs::remove_all(m_path, ec);
    }
    Result<fs::path> create() {
        // mkdtemp writes the name it chose over the X's, so it needs a string it can modify, and
        // the path is taken from that string afterwards.
        std::string pattern = (fs::temp_directory_path() / "torvane-publish-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) return Error::from_errno("mkdtemp", pattern, errno);
        m_path = pattern;
        return m_path;
    }

private:
    fs::path m_path;
};

// A body hashed as it arrives, refused once longer than the manifest says.
class DigestSink : public BodySink {
public:
    explicit DigestSink(std::optional<uint64_t> limit) : m_limit(limit) {}
    Result<void> on_head(long status, std::optional<uint64_t>) override {
        m_status = status;
        return ok();
    }
    Result<void> on_data(std::string_view chunk) override {
        // The body of an error answer is neither hashed nor measured: a long 404 page must be
        // reported by its status, which the caller checks after the transfer, not as a file that
        // is too long.
        if (m_status >= 400) return ok();
        // Tested before hashing, so the excess is never added. With a limit of 1000 and 990 bytes
        // taken, a chunk of 20 makes 1010 and is refused; a chunk of 10 makes exactly 1000 and
        // passes.
        if (m_limit && m_digests.size() + chunk.size() > *m_limit) return Error("plus long que la taille annoncée");
        m_digests.update(chunk);
        return ok();
    }
    long status() const { return m_status; }
    FileDigests& digests() { return m_digests; }

private:
    std::optional<uint64_t> m_limit;
    // Stays 0 for a local file, which has no head, so on_data hashes its blocks like those of a
    // successful answer.
    long m_status = 0;
    FileDigests m_digests;
};

}  // namespace

Result<std::shared_ptr<const TrustedKeys>> verification_keys(const std::optional<std::string>& public_key) {
    if (!public_key) {
        auto keys = TrustedKeys::of_build();
        // Keys that could not be read are returned with their error still inside, so that the
        // signature check can report the cause instead of claiming that there are none.
        if (!keys || (keys->empty() && !keys->error())) {
            return Error("ce programme n'épingle aucune clé : donnez la clé publique avec --key torvane.pub");
        }
        return keys;
    }
    // A single line that names no existing file is taken as the key itself; a path that exists is
    // read.
    std::string text = public_key->find('\n') == std::string::npos && !fs::exists(*public_key)
                           ? *public_key
                           : TRY(read_file(*public_key));
    auto key = minisign::parse_public_key(text);
    if (!key) return Error("clé publique illisible : " + *public_key, key.error());
    // The lone key is written as a one-line key list, its id computed from the key and its status
    // active, so that it goes through the same lookup by id as the build's keys.
    auto keys = TrustedKeys::parse(minisign::key_id_hex(key->id) + " " + minisign::public_key_base64(*key) + " active", "--key");
    if (!keys) return Error("clé publique illisible : " + *public_key, keys.error());
    return std::shared_ptr<const TrustedKeys>(std::make_shared<TrustedKeys>(std::move(*keys)));
}

Result<SignedBy> verify_signature_beside(const std::string& where, const std::string& body, const TrustedKeys& keys,
                                         DocumentSource& source) {
    if (keys.error()) return Error(where + " refusé : clés de confiance illisibles", *keys.error());
    auto signature = source.read_required(where + ".minisig");
    if (!signature) return Error(where + " refusé : signature absente (" + where + ".minisig)");
    // The signature names its key, and that id is looked up before any cryptography, so an unknown
    // or revoked key gets its own message rather than a plain "invalid signature".
    auto id = minisign::signature_key_id(*signature);
    if (!id) return Error(where + " refusé : " + id.error().chain());
    const std::string id_hex = minisign::key_id_hex(*id);
    const TrustedKey* known = keys.find(*id);
    if (known == nullptr) return Error(where + " refusé : signé par une clé inconnue (" + id_hex + ")");
    if (known->status == KeyStatus::Revoked) return Error(where + " refusé : signé par une clé révoquée (" + id_hex + ")");
    // Only the key found above is offered, so no other key of the set can make the signature pass.
    auto verified = minisign::verify(body, *signature, std::span(&known->key, 1));
    if (!verified) return Error(where + " refusé : signature invalide (clé " + id_hex + ")", verified.error());
    auto sequence = document_sequence(body, where);
    // A sequence that cannot be read does not fail the check here; it is given as 0.
    return SignedBy{id_hex, sequence ? *sequence : 0, verified->trusted_comment};
}

namespace {

// Every file of a pack manifest against its size and digests: fetched from its address, or for a
// local manifest read from the layout `pack` writes beside it. Each bad file is one line on `out`.
Result<void> verify_pack_files(const Pack& pack, const std::optional<fs::path>& local_dir, DocumentSource& source,
                               std::ostream& out) {
    size_t bad = 0;
    uint64_t bytes = 0;
    for (const Mod& mod : pack.mods) {
        FileDigests* digests = nullptr;
        // Never more than a launcher takes, whatever the manifest announces.
        DigestSink sink(std::min(mod.size.value_or(MAX_FILE_BYTES), MAX_FILE_BYTES));
        std::string failure;
        if (local_dir) {
            // The SHA-256 names the folder of a local file, so without it there is no path to look
            // at. For a fetched file it is optional, and the SHA-1 is compared either way.
            if (!mod.sha256) {
                failure = "pas de sha256 : fichier local introuvable";
            } else {
                // "mods/a.jar" is looked for as files/<sha256>/a.jar under the manifest's
                // directory. A path without a slash is kept whole, because npos + 1 wraps to 0.
                fs::path p = *local_dir / "files" / *mod.sha256 / mod.path.substr(mod.path.rfind('/') + 1);
                Result<void> taken = ok();
                auto read = read_file_blocks(p, [&](std::string_view b) {
                    // The callback returns nothing and so cannot stop the read: the first refusal
                    // is kept and later blocks are skipped.
                    if (taken) taken = sink.on_data(b);
                });
                if (!read) {
                    failure = read.error().chain();
                } else if (!taken) {
                    failure = taken.error().chain();
                }
            }
        } else {
            // Without a client no file can be fetched, so this ends the whole check instead of
            // counting one bad file.
            HttpClient* client = TRY(source.client());
            auto status = client->stream(HttpRequest::get(mod.url), sink);
            if (!status) {
                failure = status.error().chain();
            } else if (auto st = check_status(*status, mod.url); !st) {
                failure = st.error().chain();
            }
        }
        digests = &sink.digests();
        if (failure.empty()) {
            // The digests are closed before they are read below, and only for a body that arrived
            // without failure.
            digests->finish();
            // The sink has already refused a longer body, so this finds the shorter ones: 900
            // bytes received for 1000 announced.
            if (mod.size && digests->size() != *mod.size) {
                failure = "taille " + std::to_string(digests->size()) + " au lieu de " + std::to_string(*mod.size);
            } else if (!digest_equal(digests->sha1(), mod.sha1)) {
                failure = "SHA-1 " + digests->sha1() + " au lieu de " + mod.sha1;
            } else if (mod.sha256 && !digest_equal(digests->sha256(), *mod.sha256)) {
                failure = "SHA-256 " + digests->sha256() + " au lieu de " + *mod.sha256;
            }
        }
        if (!failure.empty()) {
            out << "  ÉCHEC " << mod.path << " : " << failure << "\n";
            ++bad;
        } else {
            bytes += digests->size();
        }
    }
    if (bad > 0) {
        return Error(std::to_string(bad) + " fichier(s) sur " + std::to_string(pack.mods.size()) +
                     " ne correspondent pas au manifeste");
    }
    out << "Fichiers : " << pack.mods.size() << " vérifiés (" << bytes << " octets, taille, SHA-1 et SHA-256)\n";
    return ok();
}

}  // namespace

Result<void> verify_published(const std::string& where, const std::optional<std::string>& public_key,
                              DocumentSource& source, std::ostream& out) {
    // Settled before the document is read, so a missing or unreadable key stops the check without
    // any fetch.
    auto keys = TRY(verification_keys(public_key));
    auto read = source.read_required(where);
    if (!read) return Error("document illisible : " + where, read.error());
    const std::string body = std::move(*read);
    const bool is_url = DocumentSource::is_url(where);
    SignedBy by;
    // What sign demands, which is what the launcher demands of the document's kind; the expiry is
    // judged by the signature check below (a local one here).
    const DocumentFacts facts = TRY(check_signable(body, where, is_url ? std::nullopt
                                                                      : std::optional<int64_t>(std::time(nullptr))));
    if (is_url) {
        // The launcher's own door, as a document of the kind it says it is. A throw-away data root:
        // this check records no sequence, so it judges the document alone (a launcher also refuses
        // one older than it has seen).
        ScratchDir scratch;
        DocumentTrust trust;
        trust.keys = keys;
        trust.root = TRY(scratch.create());
        HttpClient* client = TRY(source.client());
        auto verified = TRY(verify_document(*client, trust, where, body, ExpectedDocument{facts.kind, facts.app_id, "Document"}));
        by = std::move(*verified);
    } else {
        by = TRY(verify_signature_beside(where, body, *keys, source));
    }
    out << "Signature : clé " << by.key_id << ", « " << facts.kind << " », séquence " << by.sequence << " ("
        << by.trusted_comment << ")\n";
    if (facts.kind != "pack") return ok();
    auto pack = Pack::from_json(*parse_json(body));
    if (!pack) return Error("manifeste du pack illisible : " + where, pack.error());
    std::optional<fs::path> local_dir;
    // "out/pack.json" gives "out". A bare file name gives an empty path, and the files are then
    // looked for from the current directory.
    if (!is_url) local_dir = fs::path(where).parent_path();
    return verify_pack_files(*pack, local_dir, source, out);
}

}  // namespace torvane::publish
