#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace torvane::publish {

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
    std::string key_id_hex() const;
    // The base64 line of the public key file ("Ed" ‖ key number ‖ public key).
    std::string public_key_base64() const;
    // The public key file: "untrusted comment: minisign public key <ID>" and the base64 line.
    std::string public_key_file() const;

    // The secret key file in minisign's layout: an "untrusted comment:" line, then the base64 of
    // "Ed", the KDF ("Sc" = scrypt, or two zero bytes when unprotected), "B2", the salt, the scrypt
    // limits and the key number ‖ secret key ‖ BLAKE2b-256 checksum, XOR-ed with the scrypt stream
    // when `passphrase` is given. Protected keys use minisign's own (costly) scrypt limits.
    Result<std::string> secret_key_file(const std::optional<std::string>& passphrase) const;

    // Reads a secret key file. `ask_passphrase` is called only when the key is protected. Errors
    // (French, one line): not a minisign secret key, unknown algorithms, a wrong passphrase.
    static Result<SecretKey> parse(std::string_view file_text,
                                   const std::function<Result<std::string>()>& ask_passphrase);

    const std::array<uint8_t, 8>& key_number() const { return m_key_number; }
    const std::array<uint8_t, 32>& seed() const { return m_seed; }
    const std::array<uint8_t, 32>& public_key() const { return m_public; }

private:
    std::array<uint8_t, 8> m_key_number{};
    std::array<uint8_t, 32> m_seed{};
    std::array<uint8_t, 32> m_public{};
};

// Overwrites a string holding a secret (a passphrase, a key file's text) before it is freed.
void wipe(std::string& s);

// Base64 (RFC 4648, with padding) through OpenSSL. decode fails on anything but a whole block form.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace torvane::publish
