#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/fake_server.h"
#include "fakes/signing.h"

namespace torvane::fakes {

// A published mod pack on a FakeServer: the manifest at "/mods/torvane-pack.json" (reach it with
// IsolatedHome(server.url()) or Endpoints::content = server.url()) and each file at
// "/pack/<path>", with SHA-1 digests computed from the contents. Every change re-publishes the
// manifest at once. Not thread-safe: set it up before the code under test runs.
//
//   FakeServer server;
//   PackMirror pack(server);
//   pack.add("mods/a.jar", "A").add("config/b.toml", "B");
//   pack.set_fault("mods/a.jar", PackMirror::Fault::WrongDigest);
class PackMirror {
public:
    static constexpr const char* MANIFEST_PATH = "/mods/torvane-pack.json";

    enum class Fault {
        None,
        WrongDigest,  // the manifest announces a digest the served body does not have
        CutBody,      // the body announces its full length but breaks off halfway
        NotFound,     // the file answers 404
        WrongSha256,  // the manifest announces a SHA-256 the served body does not have (SHA-1 right)
        LongerThanSize,  // the served body is one byte longer than the manifest's "size" (digests of the body)
    };

    struct File {
        std::string path;
        std::string content;
        Fault fault = Fault::None;
        bool upper_case_sha1 = false;  // the manifest writes the (right) digest in capitals
        bool initial = false;          // the entry carries "initial": true
    };

    explicit PackMirror(FakeServer& server, std::string name = "Torvane Pack", std::string version = "1.0.0");

    // Adds an entry (or replaces the one with the same path), keeping manifest order.
    PackMirror& add(std::string path, std::string content, Fault fault = Fault::None);
    // `count` small jars "mods/mod-000.jar", "mods/mod-001.jar", … with distinct contents.
    PackMirror& add_sample_mods(size_t count);
    PackMirror& remove(const std::string& path);
    PackMirror& set_fault(const std::string& path, Fault fault);
    PackMirror& upper_case_digest(const std::string& path);
    // Marks the entry "initial" (written only when absent), or takes the mark off.
    PackMirror& set_initial(const std::string& path, bool initial = true);
    PackMirror& set_version(std::string version);
    PackMirror& set_name(std::string name);

    // Signing: from now on the manifest carries "sequence" (and "expires" when set) and each
    // entry's "sha256", and its signature by `key` is served at MANIFEST_PATH + ".minisig",
    // spoiled as `fault` says. The key must outlive the mirror.
    PackMirror& sign_with(const SigningKey& key, uint64_t sequence = 1);
    PackMirror& set_sequence(uint64_t sequence);
    PackMirror& set_expires(std::optional<std::string> expires);
    PackMirror& set_signature_fault(SignatureFault fault);
    // Entries carry "sha256" (also without signing).
    PackMirror& include_sha256(bool on = true);

    // Serves `body` with `status` in place of the generated manifest (malformed documents, error
    // statuses); the next change publishes the generated one again.
    void serve_raw_manifest(std::string body, int status = 200);

    // The manifest currently generated (JSON text).
    std::string manifest() const;
    const std::vector<File>& files() const { return m_files; }
    const std::string& name() const { return m_name; }
    const std::string& version() const { return m_version; }
    std::string file_url(const std::string& path) const;
    static std::string sha1_of(const std::string& content);

    // Writes every entry's content under `game_dir`, as a finished synchronisation would have.
    void install_into(const std::filesystem::path& game_dir) const;
    // How many file downloads (requests under "/pack/") the server has seen since its log was cleared.
    size_t file_requests() const;

private:
    void publish();
    File* find(const std::string& path);

    FakeServer& m_server;
    std::string m_name;
    std::string m_version;
    std::vector<File> m_files;
    const SigningKey* m_key = nullptr;
    uint64_t m_sequence = 1;
    std::optional<std::string> m_expires;
    SignatureFault m_signature_fault = SignatureFault::None;
    bool m_sha256 = false;
};

}  // namespace torvane::fakes
