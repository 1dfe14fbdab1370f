#pragma once

#include <ostream>
#include <string>

#include "core/error.h"
#include "core/paths.h"
#include "publish/secret_key.h"

namespace torvane::publish {

inline constexpr const char* SECRET_KEY_NAME = "torvane.key";
inline constexpr const char* PUBLIC_KEY_NAME = "torvane.pub";

struct KeyFiles {
    fs::path secret_path;
    fs::path public_path;
    std::string key_id;             // 16 hexadecimal digits, as minisign prints it
    std::string trusted_keys_line;  // "<ID> <public key base64> active"
};

// A new key pair in `dir` (created, owner-only, when missing): the secret key "torvane.key" (mode
// 0600 from its first byte, flushed) protected by a passphrase read twice from the terminal or
// given by TORVANE_PUBLISH_PASSPHRASE, or unprotected with `no_passphrase`; the public key
// "torvane.pub". Refuses to replace either file.
Result<KeyFiles> generate_key_files(const fs::path& dir, bool no_passphrase);

// Opens a secret key file (minisign's format, ours or the minisign program's), asking for the
// passphrase when it is protected. Errors name the file. A key file that its group or others may
// read (or write) is still opened, with a warning line on `warnings` (when given) saying so and
// how to mend it.
Result<SecretKey> load_secret_key(const fs::path& path, std::ostream* warnings = nullptr);

}  // namespace torvane::publish
