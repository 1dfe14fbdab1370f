/*
 * Creates a key pair on disk and opens a secret key again later. Creation checks both target names
 * first, then prepares the directory, obtains the passphrase, and writes the secret file before
 * the public one. Loading warns about loose permissions, then parses the text, with a callback
 * that can prompt for the passphrase.
 */
#include "publish/key_files.h"

#include <sys/stat.h>

#include <cstdio>

#include "core/files.h"
#include "publish/passphrase.h"

namespace torvane::publish {

Result<KeyFiles> generate_key_files(const fs::path& dir, bool no_passphrase) {
    KeyFiles files{dir / SECRET_KEY_NAME, dir / PUBLIC_KEY_NAME, "", ""};
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling symlink under either name counts as
    // an existing key.
    for (const fs::path& p : {files.secret_path, files.public_path}) {
        if (fs::exists(fs::symlink_status(p, ec))) return Error("refus de remplacer une clé existante : " + p.string());
    }
    if (!fs::exists(dir, ec)) {
        fs::create_directories(dir, ec);
        if (ec) return Error::from_errc("création de", dir.string(), ec);
        ::chmod(dir.c_str(), 0700);
    }
    std::optional<std::string> passphrase;
    if (!no_passphrase) passphrase = TRY(read_passphrase("Phrase secrète de la nouvelle clé : ", true));
    SecretKey key = TRY(SecretKey::generate());
    std::string secret_text = TRY(key.secret_key_file(passphrase));
    if (passphrase) wipe(*passphrase);
    // The result is kept rather than unwrapped at once, so the secret text is wiped even when the
    // write fails.
    auto written = write_file_atomic(files.secret_path, secret_text, AtomicWriteOptions{true, 0600});
    wipe(secret_text);
    TRY_VOID(written);
    TRY_VOID(write_file_atomic(files.public_path, key.public_key_file(), AtomicWriteOptions{true, 0644}));
    files.key_id = key.key_id_hex();
    files.trusted_keys_line = files.key_id + " " + minisign::public_key_base64(key.public_key()) + " active";
    return files;
}

Result<SecretKey> load_secret_key(const fs::path& path, std::ostream* warnings) {
    struct stat st{};
    // The mask 077 keeps the group and other bits: 0640 leaves 040 and warns, 0600 leaves 0. A
    // failed stat only skips the warning.
    if (warnings && ::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *warnings << "torvane-publish : attention : la clé secrète " << path.string() << " est lisible par d'autres (mode "
                  << mode << ") ; chmod 600 " << path.string() << "\n";
    }
    auto text = read_file(path);
    if (!text) return Error("clé secrète illisible : " + path.string(), text.error());
    auto key = SecretKey::parse(*text, [&] { return read_passphrase("Phrase secrète de " + path.string() + " : ", false); });
    // Wiped before the result is examined, so a parse error clears the text too.
    wipe(*text);
    if (!key) return Error(key.error().message + " : " + path.string());
    return key;
}

}  // namespace torvane::publish
