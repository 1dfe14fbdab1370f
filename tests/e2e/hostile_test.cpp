// Hostile documents and archives: paths that climb out, absolute names, links that lead outside,
// documents far larger than any real one. Whatever they hold, the launcher ends with a clear
// error or skips the entry, and afterwards nothing exists outside the data root.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/archive.h"
#include "core/paths.h"
#include "fakes/app_mirror.h"
#include "fakes/child_process.h"
#include "fakes/fake_server.h"
#include "fakes/game_mirror.h"
#include "fakes/pack_mirror.h"
#include "fakes/test_env.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using fakes::ArchiveMember;
using fakes::GameMirror;
using fakes::PackMirror;

// A name no legitimate file has, so finding it anywhere means a write escaped.
std::string escape_name() { return "torvane-escape-" + std::to_string(::getpid()); }

// Every file, link or directory under `home` that is not one of `roots`, inside one, or one of
// the directories leading to one; and any escape file beside `home`.
std::vector<std::string> outside_data_root(const fs::path& home, const std::vector<fs::path>& roots) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path p = it->path();
        bool allowed = false;
        for (const fs::path& root : roots) {
            const std::string rel = p.lexically_relative(root).generic_string();
            const bool inside = rel == "." || !rel.starts_with("..");
            const bool leads_to_root = !root.lexically_relative(p).generic_string().starts_with("..");
            allowed = allowed || inside || (leads_to_root && it->is_directory() && !it->is_symlink());
        }
        if (!allowed) found.push_back(p.string());
    }
    for (const auto& e : fs::directory_iterator(home.parent_path(), ec))
        if (e.path().filename().string().starts_with(escape_name())) found.push_back(e.path().string());
    return found;
}

TEST(Hostile, DocumentsNeverWriteOutsideTheDataRoot) {
    const std::string esc = escape_name();
    struct Case {
        std::string what;
        // Sets up the hostile document; `outside` is an absolute path outside the data root.
        std::function<void(fakes::FakeServer&, GameMirror&, PackMirror&, const std::string& outside)> setup;
        std::string err;  // the error line's beginning; empty when the run may skip the entry
    };
    const std::string refused = "ERREUR MODSYNC: chemin refusé dans le pack";
    auto library_path = [](std::string path) {
        return [path](fakes::FakeServer&, GameMirror& g, PackMirror&, const std::string& outside) {
            g.edit_version_document([path, outside](Json& doc) {
                auto& artifact = doc["libraries"][0]["downloads"]["artifact"];
                artifact["path"] = path.empty() ? outside + "/lib.jar" : path;
            });
        };
    };
    auto library_name = [](std::string name) {
        return [name](fakes::FakeServer&, GameMirror& g, PackMirror&, const std::string&) {
            g.edit_version_document([name](Json& doc) {
                auto& lib = doc["libraries"][0];
                lib["downloads"]["artifact"].erase("path");
                lib["name"] = name;
            });
        };
    };
    auto asset_hash = [](std::string hash) {
        return [hash](fakes::FakeServer&, GameMirror& g, PackMirror&, const std::string&) {
            g.edit_asset_index([hash](Json& index) { index["objects"]["minecraft/evil"] = Json{{"hash", hash}, {"size", 1}}; });
        };
    };
    auto pack_path = [](std::string path) {
        return [path](fakes::FakeServer&, GameMirror&, PackMirror& p, const std::string& outside) {
            p.add(path.empty() ? outside + "/abs.jar" : path, "evil");
        };
    };
    const std::vector<Case> cases = {
        {"pack ../", pack_path("../" + esc + ".jar"), refused},
        {"pack mods/../../x", pack_path("mods/../../" + esc + ".jar"), refused},
        {"pack deep climb", pack_path("mods/../../../../../" + esc + ".jar"), refused},
        {"pack absolute", pack_path(""), refused},
        {"pack path with a NUL", pack_path(std::string("mods/a\0b.jar", 12)), refused},
        {"pack path with a newline", pack_path("config/a\nb.toml"), refused},
        {"library path ../", library_path("../../../../" + esc + ".jar"), ""},
        {"library path absolute", library_path(""), ""},
        {"library name with ..", library_name("..:..:" + esc), ""},
        {"library name climbing", library_name("a.b:../../../..:" + esc), ""},
        {"asset hash with /", asset_hash("../../../../../" + esc), ""},
        {"asset hash with ..", asset_hash("aa.." + esc), ""},
        // Far larger than any real document: refused by the size cap, never held in memory whole.
        {"100 MB pack manifest",
         [](fakes::FakeServer& s, GameMirror&, PackMirror& p, const std::string&) {
             p.serve_raw_manifest("{\"mods\":[],\"pad\":\"" + std::string(100 << 20, 'a') + "\"}");
             (void)s;
         },
         "ERREUR MODSYNC: "},
        {"100 MB version manifest",
         [](fakes::FakeServer& s, GameMirror&, PackMirror&, const std::string&) {
             s.serve(GameMirror::MANIFEST_PATH, "{\"versions\":[],\"pad\":\"" + std::string(100 << 20, 'a') + "\"}");
         },
         "ERREUR INSTALL: "},
    };
    for (const Case& c : cases) {
        fakes::FakeServer server;
        GameMirror game(server);
        PackMirror pack(server);
        pack.add_sample_mods(2);
        fakes::IsolatedHome home(server.url());
        const std::string outside = (home.dir() / (esc + "-abs")).string();
        c.setup(server, game, pack, outside);

        fakes::ChildProcess p({fakes::built_program("torvane-launcher"), "--selftest"});
        const std::string out = p.read_all_stdout(180s);
        const std::string err = p.read_all_stderr(10s);
        const auto status = p.wait(10s);
        ASSERT_TRUE(status == 0 || status == 1) << c.what << ": " << out << err;
        if (!c.err.empty()) {
            EXPECT_EQ(status, 1) << c.what;
            EXPECT_TRUE(err.starts_with(c.err)) << c.what << ": " << err;
        }
        if (status == 1) {
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.what << ": " << err;
        }
        // The data root and the support log's folder are the launcher's only places.
        const auto escaped = outside_data_root(home.dir(), {home.data_root(), home.log_file().parent_path()});
        EXPECT_TRUE(escaped.empty()) << c.what << ": " << escaped.front();
    }
}

TEST(Hostile, ArchivesNeverWriteOutsideTheirDestination) {
    const std::string esc = escape_name();
    struct Case {
        std::string what;
        std::vector<ArchiveMember> members;
        bool refused = true;  // else the entry may be unpacked, as long as it stays inside
    };
    const std::vector<Case> cases = {
        {"entry with ..", {ArchiveMember::file("../" + esc, "x")}},
        {"entry climbing through a directory", {ArchiveMember::file("bin/../../" + esc, "x")}},
        {"absolute entry", {ArchiveMember::file("/ABS/" + esc, "x")}},
        {"link to the parent, file through it",
         {ArchiveMember::symlink("up", ".."), ArchiveMember::file("up/" + esc, "x")}},
        {"absolute link, file through it",
         {ArchiveMember::symlink("abs", "/ABS"), ArchiveMember::file("abs/" + esc, "x")}},
        // The file replaces the link rather than being written through it.
        {"link to a file outside, written through",
         {ArchiveMember::symlink("target", "../" + esc), ArchiveMember::file("target", "x")},
         false},
        {"link chain climbing", {ArchiveMember::dir("a"), ArchiveMember::symlink("a/b", "../.."), ArchiveMember::file("a/b/" + esc, "x")}},
    };
    int tried = 0;
    for (const Case& c : cases) {
        for (bool zip : {false, true}) {
            fakes::TempDir box;
            const fs::path dest = box / "dest";
            // Absolute names point into the box, beside the destination.
            std::vector<ArchiveMember> members = c.members;
            for (auto& m : members) {
                if (m.name.starts_with("/ABS/")) m.name = (box.path() / m.name.substr(5)).string();
                if (m.link_target == "/ABS") m.link_target = box.path().string();
            }
            const fs::path archive = box / (zip ? "a.zip" : "a.tar.gz");
            fakes::write_text(archive, zip ? fakes::make_zip(members) : fakes::make_tar_gz(members));
            auto unpacked = zip ? unpack_zip(archive, dest) : unpack_tar_gz(archive, dest);
            ++tried;
            if (c.refused) {
                EXPECT_FALSE(unpacked.has_value()) << c.what << (zip ? " (zip)" : " (tar.gz)");
            }
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(box.path(), ec)) {
                const std::string name = e.path().filename().string();
                EXPECT_TRUE(name == "dest" || name == archive.filename().string())
                    << c.what << (zip ? " (zip)" : " (tar.gz)") << " wrote " << name;
            }
            for (const auto& e : fs::directory_iterator(box.path().parent_path(), ec))
                EXPECT_FALSE(e.path().filename().string().starts_with(esc)) << c.what << " wrote " << e.path();
        }
    }
    EXPECT_EQ(tried, 14);
}

}  // namespace
}  // namespace torvane
