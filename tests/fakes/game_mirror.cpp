/*
 * Builds a small set of game files and JSON documents in memory and hands them to a FakeServer.
 * The constructor runs build_files, which fills m_files with jars and asset objects, then publish,
 * which derives the documents from that list and registers all bodies with the server. Setters
 * change a file or store an edit and publish again, so digests are recomputed from the current
 * content. classpath and installed_files work out from the same list what an installation should
 * hold, and file_requests matches it against the server's log.
 */
#include "fakes/game_mirror.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "core/sha1.h"

namespace torvane::fakes {

namespace {

// Turns group:artifact:version[:classifier] into a repository path:
// "org.lwjgl:lwjgl:3.4.1:natives-macos" gives
// "org/lwjgl/lwjgl/3.4.1/lwjgl-3.4.1-natives-macos.jar". Fewer than three parts make at() throw
// std::out_of_range. publish reverses this mapping, so the two must change together.
std::string maven_file_path(const std::string& coordinate) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t colon = coordinate.find(':', start);
        parts.push_back(coordinate.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    std::string group = parts.at(0);
    std::replace(group.begin(), group.end(), '.', '/');
    std::string file = parts.at(1) + "-" + parts.at(2) + (parts.size() > 3 ? "-" + parts[3] : "") + ".jar";
    return group + "/" + parts[1] + "/" + parts[2] + "/" + file;
}

// The CRC-32 that zip readers check, a byte at a time through a table built on the first call.
// Bits go in lowest first, hence the reversed polynomial and right shifts. "123456789" gives
// 0xCBF43926, empty input 0.
uint32_t crc32(std::string_view data) {
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void put16(std::string& out, uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}

// Low half first, as zip is little-endian on every host: 0x04034b50 is appended as the bytes 50 4B
// 03 04.
void put32(std::string& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// Fabric libraries of the profile: coordinate, repository ("" for none, else a path on the
// server), and whether the profile gives sha1 and size.
struct FabricLibrary {
    const char* name;
    const char* repository;
    bool with_digest;
};

// The order here is the order in the profile and at the end of the class path. The profile repeats
// the repositories as spelt, with two, one or no trailing slashes, while build_files strips the
// slashes to get the served path.
const FabricLibrary FABRIC_LIBRARIES[] = {
    {"org.ow2.asm:asm:9.9", "/maven//", true},  // also a vanilla library: found present
    {"net.fabricmc:sponge-mixin:0.16.5+mixin.0.8.7", "/maven/", true},
    {"net.fabricmc:tiny-mappings-parser:0.3.0+build.17", "/maven", false},
    {"net.fabricmc:fabric-loader:0.19.3", "", false},
};

}  // namespace

std::string GameMirror::sha1_of(std::string_view content) { return sha1_hex(content); }

// Writes each entry's local header and content to out and its directory record to central, which
// is appended once all offsets are known. Sizes and counts must fit plain zip's 32-bit and 16-bit
// fields. The fixed date makes equal input give equal bytes, and so a stable digest.
std::string GameMirror::make_jar(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out, central;
    constexpr uint32_t DOS_DATE = (0u << 9) | (1u << 5) | 1u;  // 1980-01-01
    for (const auto& [name, content] : entries) {
        uint32_t offset = static_cast<uint32_t>(out.size());
        uint32_t crc = crc32(content);
        uint32_t size = static_cast<uint32_t>(content.size());
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, 0);
        put16(out, 0);  // stored
        put16(out, 0);
        put16(out, DOS_DATE);
        put32(out, crc);
        put32(out, size);
        put32(out, size);
        put16(out, static_cast<uint32_t>(name.size()));
        put16(out, 0);
        out += name;
        out += content;

        put32(central, 0x02014b50);
        put16(central, (3u << 8) | 20);  // made on Unix
        put16(central, 20);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, DOS_DATE);
        put32(central, crc);
        put32(central, size);
        put32(central, size);
        put16(central, static_cast<uint32_t>(name.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        // The upper half of this field holds the Unix mode, a regular file with permissions 0644;
        // readers take it as such because the record says it was made on Unix.
        put32(central, 0100644u << 16);
        put32(central, offset);
        central += name;
    }
    uint32_t central_offset = static_cast<uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<uint32_t>(entries.size()));
    put16(out, static_cast<uint32_t>(entries.size()));
    put32(out, static_cast<uint32_t>(central.size()));
    put32(out, central_offset);
    put16(out, 0);
    return out;
}

// build_files must run first, since publish dereferences the client jar and Fabric libraries it
// looks up. The server is held by reference and has to outlive the mirror.
GameMirror::GameMirror(FakeServer& server, Options options) : m_server(server), m_options(options) {
    build_files();
    publish();
}

std::string GameMirror::url(const std::string& path) const { return m_server.url() + path; }

void GameMirror::build_files() {
    std::string filler;
    while (filler.size() < m_options.client_bytes) filler += "client 26.1.2 class data ";
    // The loop adds whole 25-character phrases: for 30 bytes it builds 50, cut here to 30. The
    // finished jar is somewhat larger through its headers and manifest.
    filler.resize(m_options.client_bytes);
    m_files.push_back(File{CLIENT_JAR, "/v1/objects/client.jar",
                           make_jar({{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"}, {"client.bin", filler}}),
                           Origin::Client, "", "", Fault::None});

    const Library vanilla[] = {
        {"com.torvane.test:core:1.0", "", "", true, ""},
        {"org.ow2.asm:asm:9.9", "", "", true, ""},
        {"org.lwjgl:lwjgl:3.4.1", "", "", true, ""},
        {"org.lwjgl:lwjgl:3.4.1:natives-macos", "osx", "", true, "macos/x64/org/lwjgl/liblwjgl.dylib"},
        {"org.lwjgl:lwjgl:3.4.1:natives-linux", "linux", "", true, "linux/x64/org/lwjgl/liblwjgl.so"},
        {"org.lwjgl:lwjgl:3.4.1:natives-windows", "windows", "", true, "windows/x64/org/lwjgl/lwjgl.dll"},
        {"com.torvane.test:legacy:2.0", "", "osx", true, ""},
        {"com.torvane.test:named:1.1", "", "", false, ""},
    };
    for (const Library& lib : vanilla) {
        std::string path = maven_file_path(lib.name);
        std::vector<std::pair<std::string, std::string>> entries = {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"},
                                                                    {"lib.txt", lib.name + "\n"}};
        if (!lib.natives_entry.empty()) entries.emplace_back(lib.natives_entry, "native code of " + lib.name);
        File f{"libraries/" + path, "/libraries/" + path, make_jar(entries), Origin::Library, lib.only_os,
               lib.except_os, Fault::None};
        m_files.push_back(std::move(f));
    }

    // The number gives each object its own digest, and so its own path. publish repeats the "asset
    // N" formula for the index, so both must stay alike.
    for (size_t i = 0; i < m_options.assets; ++i) {
        std::string content = "asset " + std::to_string(i);
        std::string hash = sha1_of(content);
        m_files.push_back(File{"assets/objects/" + hash.substr(0, 2) + "/" + hash, "/" + hash.substr(0, 2) + "/" + hash,
                               content, Origin::Asset, "", "", Fault::None});
    }

    for (const FabricLibrary& lib : FABRIC_LIBRARIES) {
        std::string path = maven_file_path(lib.name);
        if (find("libraries/" + path) != nullptr) continue;  // shared with the vanilla list
        std::string repository = *lib.repository ? std::string(lib.repository) : std::string("/");
        while (repository.size() > 1 && repository.back() == '/') repository.pop_back();
        // "/maven//" and "/maven" both end up as "/maven/" plus the path. An empty repository
        // becomes "/" and then "" again, which puts the file at the server's root with a single
        // slash.
        std::string url_path = (repository == "/" ? "" : repository) + "/" + path;
        m_files.push_back(File{"libraries/" + path, url_path,
                               make_jar({{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"},
                                         {"fabric.txt", std::string(lib.name) + "\n"}}),
                               Origin::FabricLibrary, "", "", Fault::None});
    }
}

// Returns null for an unknown path. The pointer stays valid until m_files grows, which it no
// longer does once the constructor's publish has added the asset index.
GameMirror::File* GameMirror::find(const std::string& relative) {
    auto it = std::find_if(m_files.begin(), m_files.end(), [&](const File& f) { return f.relative == relative; });
    return it == m_files.end() ? nullptr : &*it;
}

const GameMirror::File& GameMirror::file(const std::string& relative) const {
    auto it = std::find_if(m_files.begin(), m_files.end(), [&](const File& f) { return f.relative == relative; });
    if (it == m_files.end()) throw std::invalid_argument("no mirrored file " + relative);
    return *it;
}

// Changes only what the server sends: the documents go on giving the digest and size of the intact
// content. Fault::None restores the file. The manifest, version document and profile are not in
// m_files, so their paths throw.
GameMirror& GameMirror::set_fault(const std::string& relative, Fault fault) {
    File* f = find(relative);
    if (f == nullptr) throw std::invalid_argument("no mirrored file " + relative);
    f->fault = fault;
    publish();
    return *this;
}

// The refusals come before any change. An asset's path contains its content's digest, so new
// content would no longer fit its name, and the next publish would overwrite a replaced asset
// index.
GameMirror& GameMirror::set_content(const std::string& relative, std::string content) {
    File* f = find(relative);
    if (f == nullptr) throw std::invalid_argument("no mirrored file " + relative);
    if (f->origin == Origin::Asset) throw std::invalid_argument("asset objects are named by their digest");
    if (f->origin == Origin::AssetIndex) throw std::invalid_argument("the asset index is generated: edit_asset_index");
    f->content = std::move(content);
    publish();
    return *this;
}

// The function is kept and runs on a freshly built manifest at every later publish too, so it must
// bear repeated calls, and what it captures by reference must outlive the last change to the
// mirror.
GameMirror& GameMirror::edit_manifest(std::function<void(Json&)> edit) {
    m_manifest_edits.push_back(std::move(edit));
    publish();
    return *this;
}

GameMirror& GameMirror::edit_version_document(std::function<void(Json&)> edit) {
    m_document_edits.push_back(std::move(edit));
    publish();
    return *this;
}

GameMirror& GameMirror::edit_asset_index(std::function<void(Json&)> edit) {
    m_index_edits.push_back(std::move(edit));
    publish();
    return *this;
}

GameMirror& GameMirror::edit_profile(std::function<void(Json&)> edit) {
    m_profile_edits.push_back(std::move(edit));
    publish();
    return *this;
}

// Runs for every file at each publish, so clearing a fault relies on the server letting the latest
// registration of a path win.
void GameMirror::serve_file(const File& f) {
    switch (f.fault) {
        case Fault::None:
            m_server.serve(f.url_path, f.content, "application/octet-stream");
            break;
        case Fault::WrongDigest:
            // The size usually changes along with the digest: a 100-byte body goes out as 50 + 8 =
            // 58 bytes.
            m_server.serve(f.url_path, f.content.substr(0, f.content.size() / 2) + "tampered", "application/octet-stream");
            break;
        case Fault::CutBody:
            m_server.serve_truncated(f.url_path, f.content.substr(0, f.content.size() / 2), f.content.size());
            break;
        case Fault::NotFound:
            m_server.serve(f.url_path, "not found", "text/plain", 404);
            break;
        case Fault::Slow:
            // A client jar of the default 16 KiB or so fits into one piece, so interrupting its
            // download takes a larger client_bytes.
            m_server.serve_slow(f.url_path, f.content, 64 << 10, std::chrono::milliseconds(50));
            break;
    }
}

// Each text must be final before its digest enters the next: the edited asset index goes into the
// version document, and the edited version document into the manifest. Serving waits until all
// texts exist.
void GameMirror::publish() {
    // Asset index: objects inserted in reverse name order, so that only sorting gives name order.
    Json objects = Json::object();
    // The test comes before the decrement, so the unsigned index runs from assets - 1 down to 0,
    // and no assets give an empty object.
    for (size_t i = m_options.assets; i-- > 0;) {
        char name[64];
        std::snprintf(name, sizeof name, "minecraft/sounds/s%04zu.ogg", i);
        std::string content = "asset " + std::to_string(i);
        Json entry = Json::object();
        entry["hash"] = sha1_of(content);
        entry["size"] = content.size();
        objects[name] = entry;
    }
    Json index = Json::object();
    index["objects"] = objects;
    for (auto& edit : m_index_edits) edit(index);
    std::string index_text = dump_compact(index);
    std::string index_url_path = "/v1/packages/assets-" + m_asset_index_id + ".json";
    // Only the constructor's publish finds nothing and appends. Later ones replace just the
    // content, which keeps a fault set on the index.
    if (File* placeholder = find(asset_index_relative())) {
        placeholder->content = index_text;
    } else {
        m_files.push_back(
            File{asset_index_relative(), index_url_path, index_text, Origin::AssetIndex, "", "", Fault::None});
    }

    // Version document.
    Json libraries = Json::array();
    for (const File& f : m_files) {
        if (f.origin != Origin::Library) continue;
        std::string path = f.relative.substr(std::string("libraries/").size());
        // Back from the path to the coordinate: group/artifact/version/file.
        std::vector<std::string> parts;
        size_t start = 0;
        for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1)
            parts.push_back(path.substr(start, slash - start));
        std::string file_name = path.substr(start);
        std::string version = parts.back();
        std::string artifact = parts[parts.size() - 2];
        std::string group;
        for (size_t i = 0; i + 2 < parts.size(); ++i) group += (i ? "." : "") + parts[i];
        std::string stem = artifact + "-" + version;
        std::string name = group + ":" + artifact + ":" + version;
        // Drops the stem in front and ".jar" at the end: "lwjgl-3.4.1-natives-macos.jar" leaves 29
        // - 11 - 4 = 14 characters, "-natives-macos", whose dash then gives way to a colon.
        // Without a classifier nothing is left.
        std::string rest = file_name.substr(stem.size(), file_name.size() - stem.size() - 4);
        if (!rest.empty()) name += ":" + rest.substr(1);

        Json artifact_json = Json::object();
        // Compared as text with the coordinate in build_files, so the two must change together.
        if (name != "com.torvane.test:named:1.1") artifact_json["path"] = path;
        artifact_json["sha1"] = sha1_of(f.content);
        artifact_json["size"] = f.content.size();
        artifact_json["url"] = url(f.url_path);
        Json entry = Json::object();
        entry["downloads"] = Json{{"artifact", artifact_json}};
        entry["name"] = name;
        if (!f.only_os.empty()) {
            entry["rules"] = Json::array({Json{{"action", "allow"}, {"os", Json{{"name", f.only_os}}}}});
        } else if (!f.except_os.empty()) {
            // The last matching rule decides, so the general allow has to come first and the
            // disallow for one system after it.
            entry["rules"] = Json::array(
                {Json{{"action", "allow"}}, Json{{"action", "disallow"}, {"os", Json{{"name", f.except_os}}}}});
        }
        libraries.push_back(entry);
    }
    // Taken only after the asset index is in m_files, since a push_back may move the elements and
    // leave this reference dangling.
    const File& client = *find(CLIENT_JAR);
    Json document = Json::object();
    document["assetIndex"] = Json{{"id", m_asset_index_id},
                                  {"sha1", sha1_of(index_text)},
                                  {"size", index_text.size()},
                                  {"totalSize", 0},
                                  {"url", url(index_url_path)}};
    document["assets"] = m_asset_index_id;
    document["downloads"] = Json{
        {"client", Json{{"sha1", sha1_of(client.content)}, {"size", client.content.size()}, {"url", url(client.url_path)}}}};
    document["id"] = "26.1.2";
    document["libraries"] = libraries;
    document["mainClass"] = "net.minecraft.client.main.Main";
    document["type"] = "release";
    for (auto& edit : m_document_edits) edit(document);
    std::string document_text = dump_compact(document);

    // Version manifest: the wanted version between two others.
    auto version_entry = [&](const std::string& id, const std::string& path, const std::string& sha1) {
        return Json{{"id", id}, {"type", "release"}, {"url", url(path)}, {"time", "2026-04-01T10:00:00+00:00"},
                    {"releaseTime", "2026-04-01T10:00:00+00:00"}, {"sha1", sha1}, {"complianceLevel", 1}};
    };
    Json manifest = Json::object();
    manifest["latest"] = Json{{"release", "26.1.2"}, {"snapshot", "26.2-snapshot-1"}};
    manifest["versions"] = Json::array({version_entry("26.2-snapshot-1", "/v1/packages/26.2-snapshot-1.json", ""),
                                        version_entry("26.1.2", VERSION_DOCUMENT_PATH, sha1_of(document_text)),
                                        version_entry("26.1.1", "/v1/packages/26.1.1.json", "")});
    for (auto& edit : m_manifest_edits) edit(manifest);

    // Fabric profile.
    Json fabric_libraries = Json::array();
    for (const FabricLibrary& lib : FABRIC_LIBRARIES) {
        // Cannot be null: build_files has entered every library of the table, asm:9.9 as a vanilla
        // one.
        const File& f = *find("libraries/" + maven_file_path(lib.name));
        Json entry = Json::object();
        entry["name"] = lib.name;
        if (*lib.repository) entry["url"] = url(lib.repository);
        if (lib.with_digest) {
            entry["sha1"] = sha1_of(f.content);
            entry["size"] = f.content.size();
        }
        fabric_libraries.push_back(entry);
    }
    Json profile = Json::object();
    profile["id"] = "fabric-loader-0.19.3-26.1.2";
    profile["inheritsFrom"] = "26.1.2";
    profile["releaseTime"] = "2026-04-02T08:00:00+0000";
    profile["time"] = "2026-04-02T08:00:00+0000";
    profile["type"] = "release";
    profile["mainClass"] = MAIN_CLASS;
    profile["arguments"] = Json{{"game", Json::array()}, {"jvm", Json::array({"-DFabricMcEmu= net.minecraft.client.main.Main "})}};
    profile["libraries"] = fabric_libraries;
    for (auto& edit : m_profile_edits) edit(profile);

    m_server.serve(MANIFEST_PATH, dump_compact(manifest));
    m_server.serve(VERSION_DOCUMENT_PATH, document_text);
    m_server.serve(PROFILE_PATH, dump_compact(profile));
    for (const File& f : m_files) serve_file(f);
}

// The order is part of the result. asm:9.9 is a vanilla and a Fabric library and so appears twice.
// "linux" gives 1 + 6 + 4 = 11 paths; "osx" gives 1 + 5 + 4 = 10, as com.torvane.test:legacy is
// left out there.
std::vector<std::string> GameMirror::classpath(std::string_view os_name) const {
    std::vector<std::string> out = {CLIENT_JAR};
    for (const File& f : m_files) {
        if (f.origin != Origin::Library) continue;
        if (!f.only_os.empty() && f.only_os != os_name) continue;
        if (!f.except_os.empty() && f.except_os == os_name) continue;
        out.push_back(f.relative);
    }
    for (const FabricLibrary& lib : FABRIC_LIBRARIES) out.push_back("libraries/" + maven_file_path(lib.name));
    return out;
}

// Walks m_files, so a path listed twice by classpath comes out once: with 120 assets, "linux"
// gives 10 + 120 + 1 = 131 files. The pointers lead into the mirror and must not outlive it.
std::vector<const GameMirror::File*> GameMirror::installed_files(std::string_view os_name) const {
    std::vector<std::string> wanted = classpath(os_name);
    std::vector<const File*> out;
    for (const File& f : m_files) {
        bool on_classpath = std::find(wanted.begin(), wanted.end(), f.relative) != wanted.end();
        if (on_classpath || f.origin == Origin::Asset || f.origin == Origin::AssetIndex) out.push_back(&f);
    }
    return out;
}

// The break counts a request once at most, whatever answer it got. Repeated requests for a file
// add up, and those for the asset index count too.
size_t GameMirror::file_requests() const {
    size_t n = 0;
    for (const RecordedRequest& r : m_server.requests()) {
        for (const File& f : m_files) {
            if (f.url_path == r.path) {
                ++n;
                break;
            }
        }
    }
    return n;
}

}  // namespace torvane::fakes
