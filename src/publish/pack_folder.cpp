/*
 * Turns a folder on disk into the sorted list of files a pack publishes, or into one error that
 * names the offending path. The walk first drops hidden entries that no glob brings in, then
 * checks what remains for type, path, Unicode form and size, and stops at the first failure. Names
 * that clash by case can only be found with the whole list at hand, so that check comes last, on
 * the sorted result. The path check and the escaping used in messages keep no state and can be
 * called on their own.
 */
#include "publish/pack_folder.h"

#include <fnmatch.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "core/download.h"
#include "publish/unicode_names.h"

namespace torvane::publish {
namespace {

// Decodes each sequence by hand: the lead byte gives the number of continuation bytes, and each of
// those adds six bits. For "é", C3 A9: extra is 1, cp starts at 3, then (3 << 6) | 0x29 = 0xE9,
// which is accepted.
bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // 9 marks a byte that cannot start a sequence: a stray continuation byte such as 0x80, or
        // 0xF8 and above.
        size_t extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xe ? 2 : (c >> 3) == 0x1e ? 3 : 9;
        // The length test must come before the inner loop, which reads s[i + extra]; a sequence
        // cut short by the end of the string is refused here.
        if (extra == 9 || i + extra >= s.size()) return false;
        uint32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1f) : extra == 2 ? (c & 0x0f) : (c & 0x07);
        for (size_t k = 1; k <= extra; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc >> 6) != 0x2) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Overlong forms, surrogates and values past U+10FFFF.
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) ||
            (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

bool is_hidden(const fs::path& name) { return name.string().starts_with('.'); }

}  // namespace

bool matches_any_glob(const std::string& path, const std::vector<std::string>& globs) {
    return std::any_of(globs.begin(), globs.end(),
                       [&](const std::string& g) { return ::fnmatch(g.c_str(), path.c_str(), 0) == 0; });
}

std::string shown(std::string_view path) {
    std::string out;
    for (char c : path) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

Result<void> check_pack_path(std::string_view path) {
    auto refuse = [&](std::string_view why) { return Error("chemin refusé : « " + shown(path) + " » (" + std::string(why) + ")"); };
    // Must stay first: front() below needs a non-empty path.
    if (path.empty()) return refuse("vide");
    if (path.front() == '/') return refuse("chemin absolu");
    // Without the cast, the bytes of "é" would be negative where char is signed, and would count
    // as control characters.
    if (std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
        return refuse("caractère de contrôle");
    }
    if (!valid_utf8(path)) return refuse("UTF-8 invalide");
    size_t start = 0;
    // Takes one component per turn. A trailing slash leaves an empty last one, so "mods/" is
    // refused just like "mods//a.jar".
    for (;;) {
        size_t end = path.find('/', start);
        std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part == "..") return refuse("composant « .. »");
        if (part.empty() || part == ".") return refuse("composant vide ou « . »");
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return ok();
}

Result<std::vector<FolderFile>> walk_pack_folder(const fs::path& folder, const WalkOptions& options) {
    std::error_code ec;
    auto top = fs::symlink_status(folder, ec);
    if (ec || !fs::exists(top)) return Error("dossier du pack introuvable : " + folder.string());
    // Tested before the iterator is built, since opening a linked folder would walk the link's
    // target.
    if (fs::is_symlink(top)) return Error("le dossier du pack est un lien symbolique : " + folder.string());
    if (!fs::is_directory(top)) return Error("ce n'est pas un dossier : " + folder.string());

    std::vector<FolderFile> files;
    // Directory iteration never follows links here: each entry is judged by its own status.
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
    if (ec) return Error::from_errc("lecture du dossier", folder.string(), ec);
    // The hidden directory being walked for files a glob brings in, and whether one did.
    std::string hidden_dir;
    bool hidden_dir_used = false;
    // Closes the current hidden directory, listing it as skipped if no file under it was taken.
    // Does nothing when no hidden directory is open.
    auto leave_hidden_dir = [&] {
        if (!hidden_dir.empty() && !hidden_dir_used && options.skipped) options.skipped->push_back(hidden_dir + "/");
        hidden_dir.clear();
    };
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // A failed increment leaves its error in ec, which is reported after the loop.
        if (ec) break;
        const fs::path& p = it->path();
        std::string rel = p.lexically_relative(folder).generic_string();
        // The added slash keeps ".github" from passing for something inside ".git".
        if (!hidden_dir.empty() && !rel.starts_with(hidden_dir + "/")) leave_hidden_dir();
        auto status = it->symlink_status(ec);
        if (ec) return Error::from_errc("lecture de", p.string(), ec);
        if (hidden_dir.empty() && is_hidden(p.filename())) {
            if (fs::is_directory(status)) {
                // Walked only when a glob may bring something under it in.
                if (options.include_hidden.empty()) {
                    if (options.skipped) options.skipped->push_back(rel + "/");
                    // Keeps the iterator from descending, so nothing below this directory is even
                    // looked at.
                    it.disable_recursion_pending();
                } else {
                    hidden_dir = rel;
                    hidden_dir_used = false;
                }
                continue;
            }
            if (!matches_any_glob(rel, options.include_hidden)) {
                if (options.skipped) options.skipped->push_back(rel);
                continue;
            }
        } else if (!hidden_dir.empty()) {
            // Inside a hidden directory each file needs a matching glob, whatever its own name;
            // subdirectories are passed over but still descended into.
            if (fs::is_directory(status) || !matches_any_glob(rel, options.include_hidden)) continue;
            hidden_dir_used = true;
        }
        // A link's own status is neither directory nor regular file, so without this test it would
        // get the vaguer message below.
        if (fs::is_symlink(status)) return Error("lien symbolique refusé : « " + shown(rel) + " » (copiez le fichier lui-même)");
        if (fs::is_directory(status)) continue;
        if (!fs::is_regular_file(status)) return Error("ni fichier ni dossier : « " + shown(rel) + " »");
        TRY_VOID(check_pack_path(rel));
        // Comes after check_pack_path, so the name is known to be valid UTF-8 here.
        if (!is_nfc(rel)) {
            return Error("nom refusé : « " + shown(rel) +
                         " » n'est pas en forme Unicode NFC (un accent écrit comme un caractère à part) ; renommez-le");
        }
        const uint64_t size = it->file_size(ec);
        if (ec) return Error::from_errc("lecture de", p.string(), ec);
        if (size > MAX_FILE_BYTES) {
            return Error("fichier trop gros : « " + shown(rel) + " » (" + std::to_string(size) +
                         " octets ; le launcher refuse tout fichier de plus de " + std::to_string(MAX_FILE_BYTES) +
                         " octets)");
        }
        files.push_back({rel, p});
    }
    // The walk may end inside a hidden directory, which no later entry would then close.
    leave_hidden_dir();
    if (ec) return Error::from_errc("lecture du dossier", folder.string(), ec);

    std::sort(files.begin(), files.end(), [](const FolderFile& a, const FolderFile& b) { return a.path < b.path; });
    // Also catches a directory and a file whose names differ only by case ("Mods/a" against "mods/b"
    // share no full path, yet "Mods" and "mods" would be one directory on such a disk). Case as
    // Unicode folds it, not ASCII's alone: "Été.jar" and "été.jar" are one name there too.
    std::map<std::string, std::string> seen;
    // Maps each folded prefix to the spelling first seen. "mods/a.jar" enters "mods", then
    // "mods/a.jar"; a second file in "mods" finds the same spelling and passes, while "Mods" finds
    // a different one and is refused.
    for (const FolderFile& f : files) {
        std::string prefix;
        size_t start = 0;
        for (;;) {
            size_t end = f.path.find('/', start);
            prefix = f.path.substr(0, end);
            auto [pos, inserted] = seen.emplace(simple_case_fold(prefix), prefix);
            if (!inserted && pos->second != prefix) {
                return Error("noms qui ne diffèrent que par la casse : « " + shown(pos->second) + " » et « " + shown(prefix) +
                             " »");
            }
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    return files;
}

}  // namespace torvane::publish
