/*
 * Makes throwaway signing keys and uses them to sign what the fake server publishes. SigningKey
 * wraps the minisign functions and turns their errors into exceptions, TrustedKeysFile writes the
 * public halves to a file and points the environment at it, and serve_signed() puts a body and its
 * signature, possibly spoiled by signature_for(), on the server.
 */
#include "fakes/signing.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace torvane::fakes {

SigningKey::SigningKey() {
    if (RAND_bytes(m_seed.data(), m_seed.size()) != 1 || RAND_bytes(m_id.data(), m_id.size()) != 1) {
        throw std::runtime_error("no random bytes for a test key");
    }
    auto pk = minisign::public_key_from_seed(m_seed, m_id);
    if (!pk) throw std::runtime_error(pk.error().chain());
    m_public = *pk;
}

std::string SigningKey::sign(std::string_view document, std::string_view trusted_comment) const {
    auto sig = minisign::sign(m_seed, m_id, document, trusted_comment);
    if (!sig) throw std::runtime_error(sig.error().chain());
    return *sig;
}

std::string SigningKey::pinned_line(std::string_view status) const {
    return key_id() + " " + minisign::public_key_base64(m_public) + " " + std::string(status);
}

TrustedKeysFile::TrustedKeysFile(const std::vector<std::pair<const SigningKey*, std::string>>& keys)
    : m_path(m_dir / "trusted-keys.txt") {
    std::string text = "# keys made by the test\n";
    // The keys are read only here, so they need not outlive this object.
    for (const auto& [key, status] : keys) text += key->pinned_line(status) + "\n";
    write_text(m_path, text);
    m_env.set("TORVANE_TRUSTED_KEYS", m_path.string());
}

std::optional<std::string> signature_for(const SigningKey& key, std::string_view document, SignatureFault fault) {
    switch (fault) {
        case SignatureFault::None: return key.sign(document);
        case SignatureFault::Missing: return std::nullopt;
        case SignatureFault::Malformed: return std::string("untrusted comment: nothing\nnot base64 at all\n");
        // The signature covers one newline more than the served body, so it is well formed but
        // does not match.
        case SignatureFault::OtherBytes: return key.sign(std::string(document) + "\n");
    }
    return std::nullopt;
}

void serve_signed(FakeServer& server, const std::string& path, const std::string& body, const SigningKey& key,
                  SignatureFault fault) {
    server.serve(path, body);
    if (auto sig = signature_for(key, body, fault)) {
        server.serve(path + ".minisig", *sig, "text/plain");
    } else {
        // A signature left from an earlier call would otherwise still be served.
        server.remove(path + ".minisig");
    }
}

}  // namespace torvane::fakes
