/*
 * Reads the text list of signing keys into a set looked up by key id, and builds the process-wide
 * set once. `parse` goes line by line and gives up at the first bad one, so a caller gets the
 * whole list or an error. `of_build` parses the pinned text and folds in the optional extra file
 * through `merge`; a failure of either is stored in the set itself. Both `parse` and `merge` keep
 * ids unique in `m_keys`, which is why a lookup may stop at the first match.
 */
#include "trust/trusted_keys.h"

#include <algorithm>
#include <mutex>

#include "core/files.h"
#include "trust/pinned_keys.h"

namespace torvane {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The returned views point into `line`, so the text behind it must outlive them. A run of blanks
// counts as one separator and yields no empty field.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

}  // namespace

Result<TrustedKeys> TrustedKeys::parse(std::string_view text, std::string_view source) {
    TrustedKeys keys;
    size_t number = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = trim(text.substr(0, nl));
        // A last line without a newline consumes the rest explicitly: `npos + 1` wraps to 0, which
        // would remove nothing and loop forever.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // Counted before the skip below, so blank and comment lines count too and errors give the
        // line number an editor shows.
        ++number;
        if (line.empty() || line.starts_with('#')) continue;
        const std::string where = std::string(source) + ":" + std::to_string(number);
        auto fields = words(line);
        if (fields.size() != 3) return Error(where + " : « <KEYID> <PUBLIC_KEY> <active|revoked> » attendu");
        auto id = minisign::parse_key_id_hex(fields[0]);
        if (!id) return Error(where, std::move(id).error());
        auto key = minisign::parse_public_key(fields[1]);
        if (!key) return Error(where, std::move(key).error());
        if (key->id != *id) {
            return Error(where + " : l'identifiant " + std::string(fields[0]) + " ne correspond pas à la clé publique (" +
                         minisign::key_id_hex(key->id) + ")");
        }
        KeyStatus status;
        if (fields[2] == "active") {
            status = KeyStatus::Active;
        } else if (fields[2] == "revoked") {
            status = KeyStatus::Revoked;
        } else {
            return Error(where + " : état « active » ou « revoked » attendu, lu « " + std::string(fields[2]) + " »");
        }
        // The status plays no part here: one text listing a key as active and then revoked is
        // refused, whereas `merge` accepts that across two texts.
        if (keys.find(*id)) return Error(where + " : clé " + minisign::key_id_hex(*id) + " listée deux fois");
        keys.m_keys.push_back(TrustedKey{*key, status});
    }
    return keys;
}

std::shared_ptr<const TrustedKeys> TrustedKeys::of_build() {
    static std::once_flag once;
    static std::shared_ptr<const TrustedKeys> keys;
    std::call_once(once, [] {
        TrustedKeys all;
        // The pinned text was checked when the build was configured; parsed again here all the same.
        auto pinned = parse(PINNED_KEYS_TEXT, "trusted-keys.txt");
        // After a failure `all` holds no key but carries the error, so `empty()` is false and the
        // set is not mistaken for a build without keys.
        if (pinned) all = std::move(*pinned);
        else all.set_error(std::move(pinned).error());
        if (auto file = extra_trusted_keys_file()) {
            auto text = read_file(*file);
            // A file that cannot be read and one that does not parse both end up as a failed
            // `extra`, handled by the same branch below.
            auto extra = text ? parse(*text, *file) : Result<TrustedKeys>(text.error());
            if (extra) all.merge(*extra);
            else all.set_error(Error("clés de confiance illisibles (TORVANE_TRUSTED_KEYS)", std::move(extra).error()));
        }
        keys = std::make_shared<const TrustedKeys>(std::move(all));
    });
    return keys;
}

bool TrustedKeys::build_pins_keys() { return PINNED_KEY_COUNT > 0; }

// The pointer leads into `m_keys`, so a later `merge` that adds a key can invalidate it. Null
// means the id is unknown; a revoked key is still found, so callers must look at its status.
const TrustedKey* TrustedKeys::find(const minisign::KeyId& id) const {
    auto it = std::find_if(m_keys.begin(), m_keys.end(), [&](const TrustedKey& k) { return k.key.id == id; });
    return it == m_keys.end() ? nullptr : &*it;
}

std::vector<minisign::PublicKey> TrustedKeys::active() const {
    std::vector<minisign::PublicKey> out;
    for (const auto& k : m_keys) {
        if (k.status == KeyStatus::Active) out.push_back(k.key);
    }
    return out;
}

void TrustedKeys::merge(const TrustedKeys& other) {
    for (const auto& k : other.m_keys) {
        auto it = std::find_if(m_keys.begin(), m_keys.end(), [&](const TrustedKey& m) { return m.key.id == k.key.id; });
        // An unknown id is added with its own status. For a known one, active then revoked gives
        // revoked, revoked then active stays revoked, and active twice with different key bytes
        // gives revoked.
        if (it == m_keys.end()) {
            m_keys.push_back(k);
        } else if (k.status == KeyStatus::Revoked || !(it->key == k.key)) {
            // Two different keys under one id cannot both be trusted: neither is.
            it->status = KeyStatus::Revoked;
        }
    }
    if (other.m_error && !m_error) m_error = other.m_error;
}

}  // namespace torvane
