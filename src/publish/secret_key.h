#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "trust/minisign.h"

namespace torvane::publish {

// The scrypt cost of a protected key (libsodium's opslimit and memlimit, stored in the file).
struct KdfLimits {
    uint64_t opslimit;
    uint64_t memlimit;
    // minisign's own limits (about 1 GiB of memory): every key the tool writes uses them.
    static KdfLimits sensitive();
};

// An Ed25519 signing key in minisign's terms: the 8-byte key number that names it (as stored, so
// little-endian) and the key pair. The secret half is wiped when the object goes away; it is never
// printed or logged.
class SecretKey {
public:
    SecretKey() = default;
    SecretKey(const SecretKey&) = default;
    SecretKey& operator=(const SecretKey&) = default;
    ~SecretKey();

    // A fresh key pair and a random key number (OpenSSL).
    static Result<SecretKey> generate();

    // The key id as minisign prints it: 16 upper-case hexadecimal digits.
    std::string key_id_hex() const { return minisign::key_id_hex(m_key_number); }
    minisign::PublicKey public_key() const { return {m_key_number, m_public}; }
    // The public key file: "untrusted comment: minisign public key <ID>" and the base64 line.
    std::string public_key_file() const;

    // The secret key file in minisign's layout: an "untrusted comment:" line, then the base64 of
    // "Ed", the KDF ("Sc" = scrypt, or two zero bytes when unprotected), "B2", the salt, the scrypt
    // limits and the key number ‖ secret key ‖ BLAKE2b-256 checksum, XOR-ed with the scrypt stream
    // when `passphrase` is given.
    Result<std::string> secret_key_file(const std::optional<std::string>& passphrase,
                                        KdfLimits limits = KdfLimits::sensitive()) const;

    // Reads a secret key file. `ask_passphrase` is called only when the key is protected. Errors
    // (French, one line): not a minisign secret key, unknown algorithms, a wrong passphrase.
    static Result<SecretKey> parse(std::string_view file_text,
                                   const std::function<Result<std::string>()>& ask_passphrase);

    const minisign::KeyId& key_id() const { return m_key_number; }
    const minisign::Seed& seed() const { return m_seed; }

private:
    minisign::KeyId m_key_number{};
    minisign::Seed m_seed{};
    std::array<uint8_t, 32> m_public{};
};

// Overwrites a string holding a secret (a passphrase, a key file's text) before it is freed.
void wipe(std::string& s);

}  // namespace torvane::publish
