/*
 * Reads, writes, checks and makes minisign texts, leaving the hashing and the Ed25519 work to
 * OpenSSL. verify starts with parse_signature, which checks only the shape of the text, then picks
 * a key by id and makes two Ed25519 checks: one over the document's digest, one over the first
 * signature followed by the trusted comment. sign builds the same two messages in the same order
 * and hands them to format_signature, so a change to either message has to be made on both sides.
 * No state is shared between calls.
 */
#include "trust/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace torvane::minisign {
namespace {

// The final space belongs to both prefixes: a line that lacks it is refused, and the comment
// begins right after it.
constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

// These deleters let unique_ptr free the OpenSSL objects on each early error return.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The lines of a text, each without its "\n" or "\r\n"; a final line without "\n" counts.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into the caller's text, which has to outlive them. "a\r\nb\n" gives "a" and
    // "b"; "a\n\n" gives "a" and an empty line.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // Leaving here is what ends the loop for a last line without a newline: npos + 1 wraps to
        // 0, so remove_prefix would take nothing away and the same line would be found again.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

Result<std::array<uint8_t, 64>> blake2b512(std::string_view bytes) {
    std::array<uint8_t, 64> out{};
    unsigned int len = 0;
    MdCtx ctx(EVP_MD_CTX_new());
    // The calls run left to right and stop at the first failure. The length is compared last
    // because only EVP_DigestFinal_ex sets it.
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
        return Error("BLAKE2b-512 indisponible (OpenSSL)");
    }
    return out;
}

bool ed25519_verify(const std::array<uint8_t, 32>& public_key, std::span<const uint8_t> message,
                    const std::array<uint8_t, 64>& signature) {
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    // A key that OpenSSL refuses, a failed set-up and a mismatch all give false, so true can only
    // mean that the signature matches.
    if (!key) return false;
    MdCtx ctx(EVP_MD_CTX_new());
    // No digest is named because Ed25519 does its own hashing and takes the message in one call.
    // The BLAKE2b step belongs to the minisign format and is done by the caller.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

Result<std::array<uint8_t, 64>> ed25519_sign(const Pkey& key, std::span<const uint8_t> message) {
    std::array<uint8_t, 64> out{};
    // len goes in as the room available and comes back as the size written, hence the comparison
    // after the call.
    size_t len = out.size();
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), out.data(), &len, message.data(), message.size()) != 1 || len != out.size()) {
        return Error("signature Ed25519 impossible (OpenSSL)");
    }
    return out;
}

std::span<const uint8_t> as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

std::string base64_encode(std::span<const uint8_t> bytes) {
    // EVP_EncodeBlock adds a NUL after the text, which the extra byte makes room for. For 74 bytes
    // this is 4 * 25 + 1 = 101, and the resize below cuts it to 100 characters.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

Result<std::string> base64_decode(std::string_view text) {
    // An empty text passes this test and the loop, and decodes to an empty string.
    if (text.size() % 4 != 0) return Error("base64 invalide (longueur)");
    size_t pad = 0;
    // The text is checked before decoding because EVP_DecodeBlock tolerates blanks around it and
    // does not report how much of the output is padding.
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        // In "a=Gk" the sign is at index 1 and 1 + 2 < 4, so it comes too early. In "aG=k" it is
        // allowed at index 2, but the k after it is refused because pad is already 1.
        if (c == '=') {
            // Padding only in the last two places, and nothing but padding after it.
            if (i + 2 < text.size()) return Error("base64 invalide (remplissage)");
            ++pad;
        } else if (!alpha || pad > 0) {
            return Error("base64 invalide (caractère)");
        }
    }
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return Error("base64 invalide");
    // EVP_DecodeBlock counts padding as zero bytes. "aGk=" returns 3 with pad 1, leaving the 2
    // bytes of "hi". The subtraction cannot go below zero: padding needs at least one group of
    // four, which yields 3 bytes, and pad is at most 2.
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

std::string key_id_hex(const KeyId& id) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The bytes are stored lowest first, so the walk goes from the last to the first to print the
    // highest digits first. Testing before decrementing lets the unsigned index stop after 0.
    for (size_t i = id.size(); i-- > 0;) {
        out += hex[id[i] >> 4];
        out += hex[id[i] & 0xf];
    }
    return out;
}

Result<KeyId> parse_key_id_hex(std::string_view text) {
    // The minisign program prints the number without leading zeros; we print all 16 digits.
    if (text.empty() || text.size() > 16) {
        return Error("identifiant de clé invalide (16 chiffres hexadécimaux attendus) : " + std::string(text));
    }
    // At most 16 digits of 4 bits reach this loop, so the shifts fill the 64 bits without losing
    // any.
    uint64_t value = 0;
    for (char c : text) {
        // Anything that is not a hexadecimal digit becomes -1, signs and blanks included.
        int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
        if (v < 0) return Error("identifiant de clé invalide (16 chiffres hexadécimaux attendus) : " + std::string(text));
        value = value << 4 | static_cast<uint64_t>(v);
    }
    // Stored little-endian.
    KeyId id{};
    // Missing leading digits end up as zero high bytes: "1" gives 1 in id[0] and 0 in the other
    // seven.
    for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(value >> (8 * i));
    return id;
}

Result<PublicKey> parse_public_key(std::string_view text) {
    // Trimming the whole text first keeps blank lines at either end out of the line count.
    auto lines = split_lines(trim(text));
    std::string_view b64;
    // A comment line with no key after it also lands here: "untrusted comment: x" is taken for
    // base64 and refused at its first space.
    if (lines.size() == 1) {
        b64 = trim(lines[0]);
    } else if (lines.size() == 2 && lines[0].starts_with(UNTRUSTED_PREFIX)) {
        b64 = trim(lines[1]);
    } else {
        return Error("clé publique malformée (attendu : « untrusted comment: … » puis une ligne base64)");
    }
    auto raw = base64_decode(b64);
    if (!raw) return Error("clé publique malformée", std::move(raw).error());
    // The exact size is settled before the copies below, which read at fixed offsets up to byte
    // 42.
    if (raw->size() != 2 + 8 + 32) return Error("clé publique malformée (longueur " + std::to_string(raw->size()) + " octets)");
    // Case matters in the tag: keys carry "Ed", while the signatures accepted by parse_signature
    // carry "ED".
    if (raw->compare(0, 2, "Ed") != 0) return Error("clé publique malformée (algorithme inconnu, « Ed » attendu)");
    PublicKey key;
    std::memcpy(key.id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

std::string public_key_base64(const PublicKey& key) {
    std::vector<uint8_t> raw{'E', 'd'};
    raw.insert(raw.end(), key.id.begin(), key.id.end());
    raw.insert(raw.end(), key.key.begin(), key.key.end());
    return base64_encode(raw);
}

// untrusted_comment has to be a single line, because parse_public_key accepts no more than two
// lines.
std::string format_public_key(const PublicKey& key, std::string_view untrusted_comment) {
    return std::string(UNTRUSTED_PREFIX) + std::string(untrusted_comment) + "\n" + public_key_base64(key) + "\n";
}

Result<Signature> parse_signature(std::string_view text) {
    // Unlike in parse_public_key the text is not trimmed first, so a blank line at the top counts
    // and shifts the others out of place.
    auto lines = split_lines(text);
    // A trailing blank line (or several) is tolerated; anything else after the four lines is not.
    while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
    if (lines.size() != 4) return Error("signature malformée (4 lignes attendues, " + std::to_string(lines.size()) + " lues)");
    if (!lines[0].starts_with(UNTRUSTED_PREFIX)) return Error("signature malformée (« untrusted comment: » attendu en ligne 1)");
    if (!lines[2].starts_with(TRUSTED_PREFIX)) return Error("signature malformée (« trusted comment: » attendu en ligne 3)");
    Signature sig;
    // Both comments are kept as they stand, inner and trailing blanks included. verify hashes the
    // exact bytes of the trusted one, so trimming it would break the global signature.
    sig.untrusted_comment = std::string(lines[0].substr(UNTRUSTED_PREFIX.size()));
    sig.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));

    auto raw = base64_decode(trim(lines[1]));
    if (!raw) return Error("signature malformée (ligne 2)", std::move(raw).error());
    if (raw->size() != 2 + 8 + 64) return Error("signature malformée (ligne 2 : " + std::to_string(raw->size()) + " octets)");
    // The older tag is tested before the general one so that it gets a message of its own.
    if (raw->compare(0, 2, "Ed") == 0) return Error("signature d'ancienne forme (non pré-hachée) refusée");
    if (raw->compare(0, 2, "ED") != 0) return Error("signature malformée (algorithme inconnu, « ED » attendu)");
    std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
    std::memcpy(sig.signature.data(), raw->data() + 10, 64);

    // The fourth line carries neither tag nor key id: it is checked with the key named on the
    // second line.
    auto global = base64_decode(trim(lines[3]));
    if (!global) return Error("signature malformée (ligne 4)", std::move(global).error());
    if (global->size() != 64) return Error("signature malformée (ligne 4 : " + std::to_string(global->size()) + " octets)");
    std::memcpy(sig.global_signature.data(), global->data(), 64);
    return sig;
}

// Writes what parse_signature reads, with "\n" line ends. The tag is fixed, so a Signature can
// only be written in the prehashed form.
std::string format_signature(const Signature& sig) {
    std::vector<uint8_t> raw{'E', 'D'};
    raw.insert(raw.end(), sig.key_id.begin(), sig.key_id.end());
    raw.insert(raw.end(), sig.signature.begin(), sig.signature.end());
    return std::string(UNTRUSTED_PREFIX) + sig.untrusted_comment + "\n" + base64_encode(raw) + "\n" +
           std::string(TRUSTED_PREFIX) + sig.trusted_comment + "\n" + base64_encode(sig.global_signature) + "\n";
}

// This is only what the text claims; nothing has been verified yet.
Result<KeyId> signature_key_id(std::string_view signature_text) {
    auto sig = TRY(parse_signature(signature_text));
    return sig.key_id;
}

Result<Verified> verify(std::string_view document, std::string_view signature_text, std::span<const PublicKey> trusted) {
    auto sig = TRY(parse_signature(signature_text));
    // The id serves only to choose a key. Anyone can write any id into a signature, so the proof
    // lies in the checks below, made with the bytes of the chosen key. If two keys in the list
    // share an id, only the first is tried.
    auto key = std::find_if(trusted.begin(), trusted.end(), [&](const PublicKey& k) { return k.id == sig.key_id; });
    if (key == trusted.end()) return Error("clé inconnue " + key_id_hex(sig.key_id));
    auto digest = TRY(blake2b512(document));
    if (!ed25519_verify(key->key, digest, sig.signature)) {
        return Error("signature invalide (clé " + key_id_hex(sig.key_id) + ")");
    }
    // The second message is the 64 signature bytes followed directly by the comment, so the
    // comment "c" makes 65 bytes. Including the signature ties the comment to this document: a
    // comment taken from another signature by the same key fails.
    std::vector<uint8_t> global(sig.signature.begin(), sig.signature.end());
    auto comment = as_bytes(sig.trusted_comment);
    global.insert(global.end(), comment.begin(), comment.end());
    if (!ed25519_verify(key->key, global, sig.global_signature)) {
        return Error("commentaire de confiance altéré (clé " + key_id_hex(sig.key_id) + ")");
    }
    return Verified{*key, sig.trusted_comment};
}

// The id is not derived from the seed. It is a label the caller picks, and it has to be the one
// given to sign for verify to find the key.
Result<PublicKey> public_key_from_seed(const Seed& seed, const KeyId& id) {
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!key) return Error("clé secrète Ed25519 refusée (OpenSSL)");
    PublicKey pk;
    pk.id = id;
    size_t len = pk.key.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), pk.key.data(), &len) != 1 || len != pk.key.size()) {
        return Error("clé publique Ed25519 indisponible (OpenSSL)");
    }
    return pk;
}

Result<std::string> sign(const Seed& seed, const KeyId& id, std::string_view document, std::string_view trusted_comment,
                         std::string_view untrusted_comment) {
    // A break would add lines to a text that must have four. Even a lone "\r" at the end does
    // harm: "c\r" would be signed as 2 bytes, but split_lines drops the "\r" on reading and the
    // global signature would no longer match.
    if (trusted_comment.find_first_of("\r\n") != std::string_view::npos ||
        untrusted_comment.find_first_of("\r\n") != std::string_view::npos) {
        return Error("un commentaire de signature ne peut pas contenir de saut de ligne");
    }
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!key) return Error("clé secrète Ed25519 refusée (OpenSSL)");
    Signature sig;
    sig.untrusted_comment = std::string(untrusted_comment);
    sig.key_id = id;
    sig.trusted_comment = std::string(trusted_comment);
    // The document has to be signed first, since the second message starts with the resulting
    // signature.
    auto digest = TRY(blake2b512(document));
    sig.signature = TRY(ed25519_sign(key, digest));
    std::vector<uint8_t> global(sig.signature.begin(), sig.signature.end());
    auto comment = as_bytes(sig.trusted_comment);
    global.insert(global.end(), comment.begin(), comment.end());
    sig.global_signature = TRY(ed25519_sign(key, global));
    return format_signature(sig);
}

}  // namespace torvane::minisign
