#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "trust/minisign.h"

namespace torvane {

enum class KeyStatus { Active, Revoked };

struct TrustedKey {
    minisign::PublicKey key;
    KeyStatus status = KeyStatus::Active;
};

// The keys whose signatures the launcher accepts (active) or refuses by name (revoked).
//
// The pinned-keys format (the file trusted-keys.txt of the source tree, and the file named by
// TORVANE_TRUSTED_KEYS in a test build): one key per line, "<KEYID> <PUBLIC_KEY> <active|revoked>"
// separated by blanks, where KEYID is the 16 hexadecimal digits minisign prints and PUBLIC_KEY
// the base64 line of the key's ".pub" file (which holds the id too: both must agree). Blank lines
// and lines starting with "#" are ignored.
class TrustedKeys {
public:
    TrustedKeys() = default;

    // Errors name `source` and the line.
    static Result<TrustedKeys> parse(std::string_view text, std::string_view source);

    // The keys of this build: those pinned when it was built and, in a build with the tests, the
    // ones of the file TORVANE_TRUSTED_KEYS names. Read once per process. When that file cannot
    // be read, the keys carry the error and every signed document is refused with it.
    static std::shared_ptr<const TrustedKeys> of_build();

    // Whether this build was built with at least one pinned key (the test variable aside).
    static bool build_pins_keys();

    // No key at all: documents are taken without a signature, as before signing existed.
    bool empty() const { return m_keys.empty() && !m_error; }
    const TrustedKey* find(const minisign::KeyId& id) const;
    std::vector<minisign::PublicKey> active() const;
    const std::vector<TrustedKey>& keys() const { return m_keys; }
    const std::optional<Error>& error() const { return m_error; }

    // Adds `other`'s keys; a key listed in both keeps the stricter status (revoked wins).
    void merge(const TrustedKeys& other);
    void set_error(Error e) { m_error = std::move(e); }

private:
    std::vector<TrustedKey> m_keys;
    std::optional<Error> m_error;
};

// The file TORVANE_TRUSTED_KEYS names, in a build with the tests; nothing in any other build
// (the variable is then not even read). Read at each call.
std::optional<std::string> extra_trusted_keys_file();

}  // namespace torvane
