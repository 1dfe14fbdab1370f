/*
 * Creates Ed25519 signing keys and converts them to and from minisign's secret key file.
 * Generating draws a random seed and key number and derives the public key from them. Writing lays
 * these out with a checksum in a fixed 158-byte record, XORs its last 104 bytes with a scrypt
 * stream if there is a passphrase, and encodes it in base64. Parsing walks the same offsets
 * backwards and returns a key only once the checksum and the derived public key agree, so the
 * writer and the parser must change together.
 */
#include "publish/secret_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace torvane::publish {
namespace {

// The salt length that libsodium's scrypt function reads through a bare pointer; a smaller value
// would make it read past the salt.
constexpr size_t SALT_BYTES = 32;
// 104 bytes, with the key number at 0, the seed at 8, the public key at 40 and the checksum at 72.
// These offsets appear as plain numbers below.
constexpr size_t KEYNUM_SK_BYTES = 8 + 64 + 32;  // key number ‖ secret key (seed ‖ public) ‖ checksum
// 158 bytes: three 2-byte tags, the salt at 6, opslimit at 38, memlimit at 46, and the key part at
// 54.
constexpr size_t FILE_BYTES = 2 + 2 + 2 + SALT_BYTES + 8 + 8 + KEYNUM_SK_BYTES;

// A buffer wiped on destruction: it holds secret key bytes or a scrypt stream.
struct Wiped : std::vector<uint8_t> {
    using std::vector<uint8_t>::vector;
    // Declaring a destructor suppresses the implicit move, so a Wiped returned through a Result is
    // copied, and each copy wipes itself. Give a buffer its full size at once: growing it would
    // free the old storage without wiping it.
    ~Wiped() { OPENSSL_cleanse(data(), size()); }
};

// Least significant byte first whatever the machine: 0x0102 is stored as 02 01 00 00 00 00 00 00.
void store_le64(uint8_t* out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t load_le64(const uint8_t* in) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
    return v;
}

// BLAKE2b-256 of "Ed" ‖ key number ‖ secret key, as minisign checks a key it opens.
std::array<uint8_t, 32> checksum(const uint8_t* key_number, const uint8_t* secret64) {
    std::array<uint8_t, 32> out{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, out.size());
    crypto_generichash_update(&state, reinterpret_cast<const uint8_t*>("Ed"), 2);
    crypto_generichash_update(&state, key_number, 8);
    crypto_generichash_update(&state, secret64, 64);
    crypto_generichash_final(&state, out.data(), out.size());
    return out;
}

// Derives as many bytes as the key part holds. The same passphrase, salt and limits give the same
// stream, which is why the salt and both limits are stored in the file.
Result<Wiped> scrypt_stream(const std::string& passphrase, const uint8_t* salt, uint64_t opslimit, uint64_t memlimit) {
    Wiped stream(KEYNUM_SK_BYTES);
    if (crypto_pwhash_scryptsalsa208sha256(stream.data(), stream.size(), passphrase.data(), passphrase.size(), salt,
                                           opslimit, static_cast<size_t>(memlimit)) != 0) {
        return Error("impossible de dériver la clé de la phrase secrète (mémoire insuffisante ?)");
    }
    return stream;
}

}  // namespace

// minisign protects its keys with libsodium's "sensitive" scrypt limits; keys written here use the
// same, so either program opens the other's keys at the same cost.
KdfLimits KdfLimits::sensitive() {
    return {crypto_pwhash_scryptsalsa208sha256_OPSLIMIT_SENSITIVE, crypto_pwhash_scryptsalsa208sha256_MEMLIMIT_SENSITIVE};
}

// The key number and the public key aren't secret, so only the seed is wiped.
SecretKey::~SecretKey() { OPENSSL_cleanse(m_seed.data(), m_seed.size()); }

Result<SecretKey> SecretKey::generate() {
    if (sodium_init() < 0) return Error("libsodium ne s'initialise pas");
    SecretKey key;
    // The seed comes from OpenSSL's generator for private values. The key number is published with
    // the public key, so the ordinary one is enough. Both return 1 on success.
    if (RAND_priv_bytes(key.m_seed.data(), key.m_seed.size()) != 1 ||
        RAND_bytes(key.m_key_number.data(), key.m_key_number.size()) != 1) {
        return Error("le générateur aléatoire du système ne répond pas (OpenSSL)");
    }
    key.m_public = TRY(minisign::public_key_from_seed(key.m_seed, key.m_key_number)).key;
    return key;
}

std::string SecretKey::public_key_file() const {
    return minisign::format_public_key(public_key(), "minisign public key " + key_id_hex());
}

Result<std::string> SecretKey::secret_key_file(const std::optional<std::string>& passphrase, KdfLimits limits) const {
    if (sodium_init() < 0) return Error("libsodium ne s'initialise pas");
    // The zeros matter: without a passphrase the derivation tag, the salt and the limits stay
    // zero, and parse recognises an unprotected key by that zero tag.
    Wiped raw(FILE_BYTES, 0);
    uint8_t* p = raw.data();
    std::memcpy(p, "Ed", 2);
    if (passphrase) std::memcpy(p + 2, "Sc", 2);
    std::memcpy(p + 4, "B2", 2);
    uint8_t* salt = p + 6;
    // The 16 skips the two 8-byte limits: 6 + 32 + 16 = 54.
    uint8_t* keynum_sk = salt + SALT_BYTES + 16;
    if (passphrase) {
        // A new salt for each file written, so that two files under one passphrase don't share a
        // stream; XORing them together would otherwise cancel it out.
        if (RAND_bytes(salt, SALT_BYTES) != 1) return Error("le générateur aléatoire du système ne répond pas (OpenSSL)");
        store_le64(salt + SALT_BYTES, limits.opslimit);
        store_le64(salt + SALT_BYTES + 8, limits.memlimit);
    }
    std::memcpy(keynum_sk, m_key_number.data(), 8);
    std::memcpy(keynum_sk + 8, m_seed.data(), 32);
    std::memcpy(keynum_sk + 40, m_public.data(), 32);
    // Must be computed before the XOR below, over the plain bytes. The checksum is then encrypted
    // with the rest, which lets parse detect a wrong passphrase.
    auto chk = checksum(keynum_sk, keynum_sk + 8);
    std::memcpy(keynum_sk + 72, chk.data(), chk.size());
    if (passphrase) {
        Wiped stream = TRY(scrypt_stream(*passphrase, salt, limits.opslimit, limits.memlimit));
        for (size_t i = 0; i < KEYNUM_SK_BYTES; ++i) keynum_sk[i] ^= stream[i];
    }
    std::string comment = passphrase ? "minisign encrypted secret key" : "minisign unencrypted secret key";
    return "untrusted comment: " + comment + "\n" + minisign::base64_encode(raw) + "\n";
}

Result<SecretKey> SecretKey::parse(std::string_view text, const std::function<Result<std::string>()>& ask_passphrase) {
    if (sodium_init() < 0) return Error("libsodium ne s'initialise pas");
    const Error not_a_key("ce fichier n'est pas une clé secrète minisign");
    // Line 1: the untrusted comment; line 2: the key.
    size_t eol = text.find('\n');
    if (!text.starts_with("untrusted comment:") || eol == std::string_view::npos) return not_a_key;
    std::string_view line = text.substr(eol + 1);
    // The final newline is optional: find then returns npos and substr keeps the whole rest.
    // Anything after the second line is ignored.
    line = line.substr(0, line.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto decoded = minisign::base64_decode(line);
    if (!decoded || decoded->size() != FILE_BYTES) return not_a_key;
    // The decoder returns an ordinary buffer, so the bytes move to one that wipes itself and the
    // original is cleared at once.
    Wiped raw(decoded->begin(), decoded->end());
    OPENSSL_cleanse(decoded->data(), decoded->size());
    const uint8_t* p = raw.data();
    if (std::memcmp(p, "Ed", 2) != 0) return Error("clé secrète d'un algorithme de signature inconnu (attendu : Ed25519)");
    // Either "Sc" or two zero bytes; any other tag is refused before a passphrase is asked for.
    const bool protected_key = std::memcmp(p + 2, "Sc", 2) == 0;
    if (!protected_key && !(p[2] == 0 && p[3] == 0)) return Error("clé secrète protégée par une méthode inconnue");
    if (std::memcmp(p + 4, "B2", 2) != 0) return Error("clé secrète avec une somme de contrôle inconnue");
    const uint8_t* salt = p + 6;
    uint8_t* keynum_sk = raw.data() + 6 + SALT_BYTES + 16;
    if (protected_key) {
        std::string passphrase = TRY(ask_passphrase());
        // The limits come from the file, not from KdfLimits, so a key written at another cost
        // still opens.
        Wiped stream = TRY(scrypt_stream(passphrase, salt, load_le64(salt + SALT_BYTES), load_le64(salt + SALT_BYTES + 8)));
        OPENSSL_cleanse(passphrase.data(), passphrase.size());
        // XOR with the same stream undoes the encryption done in secret_key_file.
        for (size_t i = 0; i < KEYNUM_SK_BYTES; ++i) keynum_sk[i] ^= stream[i];
    }
    const Error wrong = protected_key ? Error("phrase secrète incorrecte pour cette clé")
                                      : Error("clé secrète endommagée (somme de contrôle fausse)");
    // minisign leaves the checksum of an unprotected key at zero; any other value must match.
    auto chk = checksum(keynum_sk, keynum_sk + 8);
    bool zero_chk = std::all_of(keynum_sk + 72, keynum_sk + 104, [](uint8_t b) { return b == 0; });
    // The exemption for a zero checksum covers unprotected keys alone; a protected key must always
    // match. CRYPTO_memcmp takes the same time wherever the bytes differ.
    if (!(zero_chk && !protected_key) && CRYPTO_memcmp(chk.data(), keynum_sk + 72, chk.size()) != 0) return wrong;
    SecretKey key;
    std::memcpy(key.m_key_number.data(), keynum_sk, 8);
    std::memcpy(key.m_seed.data(), keynum_sk + 8, 32);
    std::memcpy(key.m_public.data(), keynum_sk + 40, 32);
        // The public key derived from the seed: a wrong passphrase or a damaged file shows here even
    // when the file carries no checksum.
    if (TRY(minisign::public_key_from_seed(key.m_seed, key.m_key_number)).key != key.m_public) return wrong;
    return key;
}

// Overwrites the characters but keeps the length: a 10-character string becomes 10 zero bytes, not
// an empty string.
void wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

}  // namespace torvane::publish
