/*
 * Compares two pack manifests and returns a readable report in French. Each text is decoded into a
 * map from path to entry, then the sorted union of both sets of paths is walked once. A path is
 * reported as removed (-), added (+) or changed (~), and left out when nothing differs. A manifest
 * that cannot be decoded ends the comparison with an error carrying its name.
 */
#include "publish/pack_diff.h"

#include <map>
#include <set>

#include "core/json.h"
#include "core/sha1.h"
#include "modsync/pack.h"

namespace torvane::publish {
namespace {

struct Entry {
    std::string sha1;
    std::string sha256;  // empty when the manifest has none
    uint64_t size = 0;
    bool initial = false;
};

struct Decoded {
    Pack pack;
    std::string sequence;  // as written, "?" when absent
    std::map<std::string, Entry> entries;
};

Result<Decoded> decode(const std::string& text, const std::string& name) {
    auto json = parse_json(text);
    if (!json) return Error("manifeste illisible : " + name, json.error());
    auto pack = Pack::from_json(*json);
    if (!pack) return Error("manifeste illisible : " + name, pack.error());
    Decoded out{std::move(*pack), "?", {}};
    // dump() gives the JSON form, so the number 12 prints as 12 while a string keeps its quotes.
    if (auto it = json->find("sequence"); it != json->end()) out.sequence = it->dump();
    for (size_t i = 0; i < out.pack.mods.size(); ++i) {
        const Mod& mod = out.pack.mods[i];
        Entry e{mod.sha1, mod.sha256.value_or(""), mod.size.value_or(0), mod.initial};
        // emplace does not overwrite, so a path listed twice is an error instead of hiding one of
        // its entries.
        if (!out.entries.emplace(mod.path, e).second) return Error("manifeste illisible : " + name + " (« " + mod.path + " » deux fois)");
    }
    return out;
}

std::string header(const Decoded& d) {
    return "« " + d.pack.name + " » version " + (d.pack.version.empty() ? "?" : d.pack.version) + ", séquence " + d.sequence;
}

}  // namespace

Result<std::string> diff_packs(const std::string& old_text, const std::string& old_name, const std::string& new_text,
                               const std::string& new_name) {
    Decoded before = TRY(decode(old_text, old_name));
    Decoded after = TRY(decode(new_text, new_name));
    std::string out = "avant : " + header(before) + "\naprès : " + header(after) + "\n";
    size_t changes = 0;
    auto line = [&](char mark, const std::string& path, const std::string& detail) {
        out += std::string(1, mark) + " " + path + (detail.empty() ? "" : " (" + detail + ")") + "\n";
        ++changes;
    };
    auto size_text = [](uint64_t n) { return std::to_string(n) + " octets"; };
    // Puts a comma only between two non-empty parts, so a missing detail leaves no stray
    // separator.
    auto join = [](std::string a, const std::string& b) { return a.empty() ? b : b.empty() ? a : a + ", " + b; };
    auto mark = [](const Entry& e) { return e.initial ? std::string("initial") : std::string(); };
    // The set merges paths present on both sides and fixes the order of the report, whatever the
    // order in the manifests.
    std::set<std::string> paths;
    for (const auto& [path, e] : before.entries) paths.insert(path);
    for (const auto& [path, e] : after.entries) paths.insert(path);
    for (const std::string& path : paths) {
        auto was = before.entries.find(path);
        auto is = after.entries.find(path);
        if (is == after.entries.end()) {
            line('-', path, mark(was->second));
        } else if (was == before.entries.end()) {
            line('+', path, join(size_text(is->second.size), mark(is->second)));
        } else {
            const Entry& e = was->second;
            const Entry& n = is->second;
            // SHA-256 counts only when both entries have one; a manifest that merely gains the
            // field, with the same SHA-1 and size, shows no change.
            bool differs = !digest_equal(e.sha1, n.sha1) || e.size != n.size ||
                           (!e.sha256.empty() && !n.sha256.empty() && !digest_equal(e.sha256, n.sha256));
            const std::string content = differs ? size_text(e.size) + " → " + size_text(n.size) : "";
            // A flipped flag is reported even for identical content. Going from 10 to 12 bytes
            // while becoming initial gives "10 octets → 12 octets, devient initial"; with equal
            // content only the last part remains.
            if (e.initial != n.initial) {
                line('~', path, join(content, n.initial ? "devient initial" : "n'est plus initial"));
            } else if (differs) {
                line('~', path, join(content, mark(n)));
            }
        }
    }
    if (changes == 0) out += "aucun fichier changé\n";
    return out;
}

}  // namespace torvane::publish
