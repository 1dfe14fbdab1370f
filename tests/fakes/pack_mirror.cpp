/*
 * Keeps a list of pack files and turns it into routes on the server: one per file, plus a JSON
 * manifest describing them. The chainable methods edit the list or the pack's settings and then
 * call publish(), which serves the files first and the manifest last, so the server follows the
 * current state after each call. Faults are applied while serving or while writing the manifest,
 * and the stored contents stay intact. Once sign_with() has given a key, the manifest gains its
 * signing members and goes out through serve_signed().
 */
#include "fakes/pack_mirror.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "core/json.h"
#include "core/sha1.h"
#include "core/sha256.h"
#include "fakes/test_env.h"

namespace torvane::fakes {

namespace {
const std::string FILE_PREFIX = "/pack/";
}

PackMirror::PackMirror(FakeServer& server, std::string name, std::string version)
    : m_server(server), m_name(std::move(name)), m_version(std::move(version)) {
    // Publishes at once, so a mirror without files already answers with an empty "mods" array.
    publish();
}

PackMirror::File* PackMirror::find(const std::string& path) {
    auto it = std::find_if(m_files.begin(), m_files.end(), [&](const File& f) { return f.path == path; });
    return it == m_files.end() ? nullptr : &*it;
}

PackMirror& PackMirror::add(std::string path, std::string content, Fault fault) {
    if (File* f = find(path)) {
        // A replaced entry keeps its place and its initial and upper_case_sha1 marks; its fault
        // becomes the argument, so leaving that out clears an earlier one.
        f->content = std::move(content);
        f->fault = fault;
    } else {
        m_files.push_back(File{std::move(path), std::move(content), fault, false, false});
    }
    publish();
    return *this;
}

PackMirror& PackMirror::add_sample_mods(size_t count) {
    for (size_t i = 0; i < count; ++i) {
        char name[48];
        std::snprintf(name, sizeof name, "mods/mod-%03zu.jar", i);
        // Index 7 gives "mods/mod-007.jar"; the number in the content makes each digest differ.
        add(name, "PK\x03\x04 sample mod " + std::to_string(i));
    }
    return *this;
}

PackMirror& PackMirror::remove(const std::string& path) {
    std::erase_if(m_files, [&](const File& f) { return f.path == path; });
    // publish() visits only listed entries, so the route of the erased one has to be dropped here
    // or it would still answer.
    m_server.remove(FILE_PREFIX + path);
    publish();
    return *this;
}

PackMirror& PackMirror::set_fault(const std::string& path, Fault fault) {
    // An unknown path changes no entry; the manifest is just published again.
    if (File* f = find(path)) f->fault = fault;
    publish();
    return *this;
}

PackMirror& PackMirror::upper_case_digest(const std::string& path) {
    if (File* f = find(path)) f->upper_case_sha1 = true;
    publish();
    return *this;
}

PackMirror& PackMirror::set_initial(const std::string& path, bool initial) {
    if (File* f = find(path)) f->initial = initial;
    publish();
    return *this;
}

PackMirror& PackMirror::set_version(std::string version) {
    m_version = std::move(version);
    publish();
    return *this;
}

PackMirror& PackMirror::set_name(std::string name) {
    m_name = std::move(name);
    publish();
    return *this;
}

void PackMirror::serve_raw_manifest(std::string body, int status) {
    // Replaces only the manifest route; file routes and a signature served earlier stay as they
    // were.
    m_server.serve(MANIFEST_PATH, std::move(body), "application/json", status);
}

std::string PackMirror::sha1_of(const std::string& content) { return sha1_hex(content); }

std::string PackMirror::file_url(const std::string& path) const { return m_server.url() + FILE_PREFIX + path; }

std::string PackMirror::manifest() const {
    Json mods = Json::array();
    for (const File& f : m_files) {
        // Hashing the content with a suffix gives a well-formed digest that does not match the
        // served body.
        std::string digest = sha1_of(f.fault == Fault::WrongDigest ? f.content + " (altered)" : f.content);
        if (f.upper_case_sha1) {
            std::transform(digest.begin(), digest.end(), digest.begin(), [](unsigned char c) { return std::toupper(c); });
        }
        Json entry = Json::object();
        entry["path"] = f.path;
        entry["sha1"] = digest;
        entry["url"] = file_url(f.path);
        // A 10-byte body is announced as 9 here, while its digests still cover all 10 bytes.
        entry["size"] = f.fault == Fault::LongerThanSize ? f.content.size() - 1 : f.content.size();
        if (m_sha256 || m_key) entry["sha256"] = sha256_hex(f.fault == Fault::WrongSha256 ? f.content + " (altered)" : f.content);
        if (f.initial) entry["initial"] = true;
        mods.push_back(std::move(entry));
    }
    Json doc = Json::object();
    doc["name"] = m_name;
    doc["version"] = m_version;
    if (m_key) doc["kind"] = "pack";
    if (m_key) doc["sequence"] = m_sequence;
    if (m_key && m_expires) doc["expires"] = *m_expires;
    doc["mods"] = std::move(mods);
    return dump_compact(doc);
}

void PackMirror::publish() {
    for (const File& f : m_files) {
        const std::string route = FILE_PREFIX + f.path;
        switch (f.fault) {
            case Fault::None:
            case Fault::WrongDigest:
            case Fault::WrongSha256:
            case Fault::LongerThanSize: m_server.serve(route, f.content, "application/java-archive"); break;
            // For 10 bytes of content, 5 are sent under an announced length of 10.
            case Fault::CutBody: m_server.serve_truncated(route, f.content.substr(0, f.content.size() / 2), f.content.size()); break;
            case Fault::NotFound: m_server.remove(route); break;
        }
    }
    if (m_key) {
        serve_signed(m_server, MANIFEST_PATH, manifest(), *m_key, m_signature_fault);
    } else {
        m_server.serve(MANIFEST_PATH, manifest());
    }
}

PackMirror& PackMirror::sign_with(const SigningKey& key, uint64_t sequence) {
    m_key = &key;
    // Overwrites a number given earlier to set_sequence(): set_sequence(5) followed by
    // sign_with(key) publishes 1.
    m_sequence = sequence;
    publish();
    return *this;
}

PackMirror& PackMirror::set_sequence(uint64_t sequence) {
    m_sequence = sequence;
    publish();
    return *this;
}

PackMirror& PackMirror::set_expires(std::optional<std::string> expires) {
    m_expires = std::move(expires);
    publish();
    return *this;
}

PackMirror& PackMirror::set_signature_fault(SignatureFault fault) {
    m_signature_fault = fault;
    publish();
    return *this;
}

PackMirror& PackMirror::include_sha256(bool on) {
    m_sha256 = on;
    publish();
    return *this;
}

void PackMirror::install_into(const std::filesystem::path& game_dir) const {
    for (const File& f : m_files) {
        std::filesystem::path target = game_dir / f.path;
        std::filesystem::create_directories(target.parent_path());
        // Writes the true content whatever the fault, even for an entry the server answers with
        // 404.
        write_text(target, f.content);
    }
}

size_t PackMirror::file_requests() const {
    size_t n = 0;
    for (const RecordedRequest& r : m_server.requests()) {
        if (r.path.starts_with(FILE_PREFIX)) ++n;
    }
    return n;
}

}  // namespace torvane::fakes
