#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/fake_server.h"
#include "fakes/test_env.h"
#include "trust/minisign.h"

namespace torvane::fakes {

// A signing key made at run time (random Ed25519 seed and key id), for documents the fakes
// publish and the launcher under test must accept.
class SigningKey {
public:
    SigningKey();

    std::string key_id() const { return minisign::key_id_hex(m_id); }
    const minisign::PublicKey& public_key() const { return m_public; }
    // The ".minisig" text of `document`.
    std::string sign(std::string_view document, std::string_view trusted_comment = "torvane test") const;
    // Its line in the pinned-keys format: "<KEYID> <PUBLIC_KEY> <status>".
    std::string pinned_line(std::string_view status = "active") const;

private:
    minisign::Seed m_seed{};
    minisign::KeyId m_id{};
    minisign::PublicKey m_public;
};

// A pinned-keys file in a temporary directory, and TORVANE_TRUSTED_KEYS pointing at it (for the
// launcher processes started while it lives; the previous value comes back afterwards).
class TrustedKeysFile {
public:
    // Each key with its status ("active" or "revoked").
    explicit TrustedKeysFile(const std::vector<std::pair<const SigningKey*, std::string>>& keys);
    const std::filesystem::path& path() const { return m_path; }

private:
    TempDir m_dir;
    std::filesystem::path m_path;
    ScopedEnv m_env;
};

// How a published document's signature is spoiled, for the tests of its refusal.
enum class SignatureFault {
    None,
    Missing,       // no ".minisig" (404)
    Malformed,     // a text that is no signature
    OtherBytes,    // a valid signature of other bytes
};

// The ".minisig" body to serve for `document`, or nullopt for SignatureFault::Missing.
std::optional<std::string> signature_for(const SigningKey& key, std::string_view document, SignatureFault fault);

// Serves `body` at `path` and its signature at `path` + ".minisig" (removed for Missing).
void serve_signed(FakeServer& server, const std::string& path, const std::string& body, const SigningKey& key,
                  SignatureFault fault = SignatureFault::None);

}  // namespace torvane::fakes
