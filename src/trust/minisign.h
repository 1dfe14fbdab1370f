#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

// Detached signatures in minisign's formats (Ed25519 through OpenSSL; nothing hand-made).
//
// Public key, file form (".pub"):
//     untrusted comment: <free text>
//     base64("Ed" ‖ key id (8 bytes) ‖ Ed25519 public key (32 bytes))
// or the base64 line alone.
//
// Signature (".minisig"), prehashed form only:
//     untrusted comment: <free text>
//     base64("ED" ‖ key id (8 bytes) ‖ Ed25519 signature of BLAKE2b-512(document) (64 bytes))
//     trusted comment: <text>
//     base64(Ed25519 signature of (the 64 signature bytes ‖ the trusted comment's bytes))
//
// The trusted comment is covered by the key; the untrusted one is not and is never trusted.
namespace torvane::minisign {

using KeyId = std::array<uint8_t, 8>;
using Seed = std::array<uint8_t, 32>;

struct PublicKey {
    KeyId id{};
    std::array<uint8_t, 32> key{};
    bool operator==(const PublicKey&) const = default;
};

// A key id as the minisign program prints it: the 8 bytes read as a little-endian 64-bit number,
// in upper-case hexadecimal, here always 16 digits (the program drops leading zeros).
std::string key_id_hex(const KeyId& id);
// The reverse; accepts either case, and fewer digits (leading zeros left out, as the program
// prints them). Error when empty, longer than 16 or not hexadecimal.
Result<KeyId> parse_key_id_hex(std::string_view hex);

// A public key from a ".pub" file's text or from its base64 line alone (surrounding blanks and a
// trailing newline allowed). Errors (French) name what is wrong.
Result<PublicKey> parse_public_key(std::string_view text);
// The base64 line (no newline).
std::string public_key_base64(const PublicKey& key);
// The ".pub" file's text: "untrusted comment: <comment>\n<base64>\n".
std::string format_public_key(const PublicKey& key, std::string_view untrusted_comment);

struct Signature {
    std::string untrusted_comment;
    KeyId key_id{};
    std::array<uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<uint8_t, 64> global_signature{};
};

// Parses a ".minisig" text (lines may end in "\n" or "\r\n"). Refuses the legacy form that signs
// the document itself ("Ed"): only the prehashed form is accepted.
Result<Signature> parse_signature(std::string_view text);
std::string format_signature(const Signature& signature);

// The key a signature names (for messages before any key is looked at).
Result<KeyId> signature_key_id(std::string_view signature_text);

struct Verified {
    PublicKey key;
    std::string trusted_comment;
};

// Checks `signature_text` over `document` with the key among `trusted` whose id it names: the
// signature over BLAKE2b-512(document), then the global signature over the trusted comment.
// Errors: a malformed signature, no trusted key with that id ("clé inconnue <ID>"), a signature
// that does not match.
Result<Verified> verify(std::string_view document, std::string_view signature_text, std::span<const PublicKey> trusted);

// The public key of an Ed25519 secret seed, under `id`.
Result<PublicKey> public_key_from_seed(const Seed& seed, const KeyId& id);

// Signs `document` (prehashed) with the Ed25519 seed, naming key `id`; returns the ".minisig"
// text. `trusted_comment` must hold no line break.
Result<std::string> sign(const Seed& seed, const KeyId& id, std::string_view document, std::string_view trusted_comment,
                         std::string_view untrusted_comment = "signature from torvane-publish");

// Base64 (standard alphabet, padded), exposed for the key files' other parts.
std::string base64_encode(std::span<const uint8_t> bytes);
// Strict: refuses characters outside the alphabet, a wrong length or misplaced padding.
Result<std::string> base64_decode(std::string_view text);

}  // namespace torvane::minisign
