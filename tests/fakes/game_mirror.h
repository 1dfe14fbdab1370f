#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "fakes/fake_server.h"

namespace torvane::fakes {

// Mojang's and Fabric's services for game version "26.1.2" with loader "0.19.3", generated small
// and consistent (every digest and size right) on one FakeServer. Every endpoint of the launcher
// must point at server.url(), as IsolatedHome(server.url()) arranges:
//
//   /mc/game/version_manifest_v2.json             version manifest (other versions, then 26.1.2)
//   /v1/packages/26.1.2.json                      version document
//   /v1/objects/client.jar                        client jar (sha1 and size in the document)
//   /libraries/<maven path>                       vanilla libraries (sha1 and size in the document)
//   /v1/packages/assets-<id>.json                 asset index
//   /<hh>/<hash>                                  asset objects
//   /v2/versions/loader/26.1.2/0.19.3/profile/json  Fabric profile
//   /maven/<maven path>, /<maven path>            Fabric libraries with and without a "url"
//
// The version document lists plain libraries, natives jars for "osx", "linux" and "windows"
// (allowed by an "os" rule each), a library disallowed on "osx" by a later rule, one whose
// artifact has no "path" (found from its name) and one that the Fabric profile lists too. The
// Fabric profile has one library with sha1 and size, one without digest, and the loader without
// "url". Every jar is a valid zip; natives jars hold one shared-library entry.
//
// Files are named by their path under the game directory ("versions/26.1.2/26.1.2.jar",
// "libraries/…", "assets/objects/…"). Every change re-publishes all documents at once. Not
// thread-safe: set it up before the code under test runs.
//
//   FakeServer server;
//   GameMirror game(server);
//   game.set_fault(GameMirror::CLIENT_JAR, GameMirror::Fault::WrongDigest);
//   game.edit_version_document([](Json& doc) { doc.erase("assetIndex"); });
class GameMirror {
public:
    static constexpr const char* MANIFEST_PATH = "/mc/game/version_manifest_v2.json";
    static constexpr const char* VERSION_DOCUMENT_PATH = "/v1/packages/26.1.2.json";
    static constexpr const char* PROFILE_PATH = "/v2/versions/loader/26.1.2/0.19.3/profile/json";
    static constexpr const char* CLIENT_JAR = "versions/26.1.2/26.1.2.jar";
    static constexpr const char* MAIN_CLASS = "net.fabricmc.loader.impl.launch.knot.KnotClient";

    enum class Fault {
        None,
        WrongDigest,  // the served body is not the one whose digest the documents give
        CutBody,      // the body announces its full length but breaks off halfway
        NotFound,     // the file answers 404
        Slow,         // the body comes in 64 KiB pieces, 50 ms apart (for interrupting a download)
    };

    enum class Origin { Client, Library, AssetIndex, Asset, FabricLibrary };

    struct File {
        std::string relative;  // path under the game directory
        std::string url_path;  // path on the server
        std::string content;
        Origin origin;
        std::string only_os;    // vanilla library allowed only there ("osx", "linux", "windows")
        std::string except_os;  // vanilla library disallowed there
        Fault fault = Fault::None;
    };

    struct Options {
        size_t assets = 120;            // asset objects in the index
        size_t client_bytes = 16 << 10;  // size of the client jar
    };

    explicit GameMirror(FakeServer& server) : GameMirror(server, Options{}) {}
    GameMirror(FakeServer& server, Options options);

    GameMirror& set_fault(const std::string& relative, Fault fault);
    // Replaces a file's content (e.g. a jar holding a stand-in main class); digests follow.
    GameMirror& set_content(const std::string& relative, std::string content);
    // Edits applied to a generated document each time the mirror publishes (later edits run
    // after earlier ones). Use them for malformed or incomplete documents.
    GameMirror& edit_manifest(std::function<void(Json&)> edit);
    GameMirror& edit_version_document(std::function<void(Json&)> edit);
    GameMirror& edit_asset_index(std::function<void(Json&)> edit);
    GameMirror& edit_profile(std::function<void(Json&)> edit);

    const std::vector<File>& files() const { return m_files; }
    const File& file(const std::string& relative) const;
    const std::string& asset_index_id() const { return m_asset_index_id; }
    std::string asset_index_relative() const { return "assets/indexes/" + m_asset_index_id + ".json"; }

    // The class path a complete installation lists for `os_name` ("osx", "linux"), as paths under
    // the game directory: client jar, allowed vanilla libraries, Fabric libraries.
    std::vector<std::string> classpath(std::string_view os_name) const;
    // The files an installation for `os_name` writes (class path files, asset index, objects).
    std::vector<const File*> installed_files(std::string_view os_name) const;

    // Requests the server has seen for files (not for the manifest, version document or profile)
    // since its log was cleared.
    size_t file_requests() const;

    static std::string sha1_of(std::string_view content);
    // A zip archive with stored (uncompressed) entries, given as (name, content) pairs.
    static std::string make_jar(const std::vector<std::pair<std::string, std::string>>& entries);

private:
    struct Library {
        std::string name;
        std::string only_os, except_os;
        bool with_path = true;
        std::string natives_entry;  // shared-library entry inside a natives jar
    };

    void build_files();
    void publish();
    File* find(const std::string& relative);
    void serve_file(const File& f);
    std::string url(const std::string& path) const;

    FakeServer& m_server;
    Options m_options;
    std::string m_asset_index_id = "26";
    std::vector<File> m_files;
    std::vector<std::function<void(Json&)>> m_manifest_edits, m_document_edits, m_index_edits, m_profile_edits;
};

}  // namespace torvane::fakes
