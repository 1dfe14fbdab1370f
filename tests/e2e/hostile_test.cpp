// Hostile documents and archives: paths that climb out, absolute names, links that lead outside,
// documents far larger than any real one, genuine signed documents served in place of others.
// Whatever they hold, the launcher ends with a clear error or skips the entry, and afterwards
// nothing exists outside the data root.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/archive.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/sha256.h"
#include "fakes/app_mirror.h"
#include "fakes/child_process.h"
#include "fakes/fake_server.h"
#include "fakes/game_mirror.h"
#include "fakes/pack_mirror.h"
#include "fakes/signing.h"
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
    // The walk does not follow directory links, so a link is reported under its own name and what
    // it points to is not scanned. Errors go to `ec` instead of being thrown.
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path p = it->path();
        bool allowed = false;
        for (const fs::path& root : roots) {
            // lexically_relative compares the paths as text and never touches the disk. With root
            // /h/data/T, /h/data/T/x gives "x" and counts as inside, /h/log gives "../../log" and
            // does not, and the root itself gives ".".
            const std::string rel = p.lexically_relative(root).generic_string();
            const bool inside = rel == "." || !rel.starts_with("..");
            // The same test the other way round lets the parents of a root through: seen from
            // /h/data, the root /h/data/T is "T". is_directory() follows links, so is_symlink() is
            // needed as well, or a link standing in for a parent directory would pass.
            const bool leads_to_root = !root.lexically_relative(p).generic_string().starts_with("..");
            allowed = allowed || inside || (leads_to_root && it->is_directory() && !it->is_symlink());
        }
        if (!allowed) found.push_back(p.string());
    }
    // The directory above `home` may hold unrelated files, so only names that begin with this
    // process's escape name count here.
    for (const auto& e : fs::directory_iterator(home.parent_path(), ec))
        if (e.path().filename().string().starts_with(escape_name())) found.push_back(e.path().string());
    return found;
}

TEST(Hostile, DocumentsNeverWriteOutsideTheDataRoot) {
    // The process id in the name keeps test processes running side by side from taking each
    // other's files for an escape.
    const std::string esc = escape_name();
    struct Case {
        std::string what;
        // Sets up the hostile document; `outside` is an absolute path outside the data root.
        std::function<void(fakes::FakeServer&, GameMirror&, PackMirror&, const std::string& outside)> setup;
        std::string err;  // the error line's beginning; empty when the run may skip the entry
    };
    // Only the beginning of the line is compared, so what follows this text may vary with the path
    // refused.
    const std::string refused = "ERREUR MODSYNC: chemin refusé dans le pack";
    // These helpers return a setup function that runs later, once the case has its own home.
    // `outside` is not known while the table is being built, so an empty `path` selects an
    // absolute name made from it.
    auto library_path = [](std::string path) {
        return [path](fakes::FakeServer&, GameMirror& g, PackMirror&, const std::string& outside) {
            g.edit_version_document([path, outside](Json& doc) {
                auto& artifact = doc["libraries"][0]["downloads"]["artifact"];
                artifact["path"] = path.empty() ? outside + "/lib.jar" : path;
            });
        };
    };
    // With the artifact's `path` erased, the name is what remains to derive a file location from.
    // In the Maven layout a name is group:artifact:version and dots in the group become
    // directories, so "a.b:../../../..:x" puts the climb in the artifact part.
    auto library_name = [](std::string name) {
        return [name](fakes::FakeServer&, GameMirror& g, PackMirror&, const std::string&) {
            g.edit_version_document([name](Json& doc) {
                auto& lib = doc["libraries"][0];
                lib["downloads"]["artifact"].erase("path");
                lib["name"] = name;
            });
        };
    };
    // Adds one object beside the genuine ones. In the standard asset layout a file sits at its
    // hash's first two characters, then the whole hash, so a hash holding "/" or ".." would become
    // part of a path.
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
    // The pack cases must fail with the `refused` text; library and asset cases leave `err` empty,
    // so either ending is accepted as long as nothing escapes. "mods/../../x" goes down one level
    // and up two, ending beside the starting directory. The path with a NUL is given its length,
    // 12, because a plain literal would stop at "mods/a".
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
             // 100 << 20 is 104,857,600 bytes of padding inside well-formed JSON, so a syntax
             // error cannot be what ends the run.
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
        // Server, mirrors and home are new for each case, so a file left by one cannot be blamed
        // on the next. `setup` comes after the sample mods and the mirrors, since it alters what
        // they serve.
        fakes::FakeServer server;
        GameMirror game(server);
        PackMirror pack(server);
        pack.add_sample_mods(2);
        fakes::IsolatedHome home(server.url());
        // This path is outside both allowed roots but still under the home, where the recursive
        // walk in outside_data_root will find anything written to it.
        const std::string outside = (home.dir() / (esc + "-abs")).string();
        c.setup(server, game, pack, outside);

        fakes::ChildProcess p({fakes::built_program("torvane-launcher"), "--selftest"});
        const std::string out = p.read_all_stdout(180s);
        const std::string err = p.read_all_stderr(10s);
        const auto status = p.wait(10s);
        // A clean run and a reported error are the two accepted endings. Any other status leaves
        // the test at once, and the remaining cases are not run.
        ASSERT_TRUE(status == 0 || status == 1) << c.what << ": " << out << err;
        if (!c.err.empty()) {
            EXPECT_EQ(status, 1) << c.what;
            EXPECT_TRUE(err.starts_with(c.err)) << c.what << ": " << err;
        }
        if (status == 1) {
            // A failure must print exactly one line. The pack path with a newline in it makes this
            // matter: echoed as it is, it would split the message in two.
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.what << ": " << err;
        }
        // The data root and the support log's folder are the launcher's only places.
        const auto escaped = outside_data_root(home.dir(), {home.data_root(), home.log_file().parent_path()});
        // The text after << is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(escaped.empty()) << c.what << ": " << escaped.front();
    }
}

TEST(Hostile, ArchivesNeverWriteOutsideTheirDestination) {
    const std::string esc = escape_name();
    struct Case {
        std::string what;
        // Order matters: a link has to be unpacked before the file whose name passes through it.
        std::vector<ArchiveMember> members;
        bool refused = true;  // else the entry may be unpacked, as long as it stays inside
    };
    // The destination is box/dest, so a climb of one level lands in the box. "up" points to "..",
    // which makes "up/x" box/x. In the chain, "../.." is resolved from dest/a, so "a/b/x" is box/x
    // too.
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
            // The box's path exists only at run time, hence the /ABS marker in the table.
            // substr(5) drops "/ABS/" with its last slash: a name still starting with "/" would be
            // absolute, and joining it would discard the box path.
            for (auto& m : members) {
                if (m.name.starts_with("/ABS/")) m.name = (box.path() / m.name.substr(5)).string();
                if (m.link_target == "/ABS") m.link_target = box.path().string();
            }
            const fs::path archive = box / (zip ? "a.zip" : "a.tar.gz");
            fakes::write_text(archive, zip ? fakes::make_zip(members) : fakes::make_tar_gz(members));
            auto unpacked = zip ? unpack_zip(archive, dest) : unpack_tar_gz(archive, dest);
            ++tried;
            // When `refused` is false, success and failure both pass here, and the directory scans
            // below decide.
            if (c.refused) {
                EXPECT_FALSE(unpacked.has_value()) << c.what << (zip ? " (zip)" : " (tar.gz)");
            }
            std::error_code ec;
            // The box started out with nothing of the test's in it, so anything beside the archive
            // and "dest" was written by the unpacking.
            for (const auto& e : fs::directory_iterator(box.path(), ec)) {
                const std::string name = e.path().filename().string();
                EXPECT_TRUE(name == "dest" || name == archive.filename().string())
                    << c.what << (zip ? " (zip)" : " (tar.gz)") << " wrote " << name;
            }
            // One level further up, other programs may have files, so only the escape name is
            // looked for.
            for (const auto& e : fs::directory_iterator(box.path().parent_path(), ec))
                EXPECT_FALSE(e.path().filename().string().starts_with(esc)) << c.what << " wrote " << e.path();
        }
    }
    // Seven cases in two formats make 14. Adding or removing a case means changing this number.
    EXPECT_EQ(tried, 14);
}

// A content host that holds genuine signed documents serves one at another's address: the
// network's catalogue as the pack manifest, the pack manifest as the catalogue, one app's manifest
// as another app's, each signed by the pinned key with a sequence higher than the genuine
// document's. Each is refused with nothing deleted, installed or recorded, and the genuine document
// served again afterwards is accepted.
TEST(Hostile, SignedDocumentsServedAtAnotherAddressAreRefused) {
    fakes::FakeServer server;
    GameMirror game(server);
    PackMirror pack(server, "Torvane", "1.0");
    fakes::SigningKey key;
    // The signing key is listed as active, so the substitutes carry a valid signature and have to
    // be refused for their kind or id.
    fakes::TrustedKeysFile keys({{&key, "active"}});
    fakes::IsolatedHome home(server.url());
    // Declared after the home and the server, so it is destroyed before them.
    fakes::KillOnExit apps;
    const fs::path root = home.data_root();
    const std::string servers_path = "/mods/torvane-servers.json";

    // The sequences are chosen so that no substitute looks outdated: catalogue 5 against pack 2,
    // the later pack 6 against catalogue 5, quillo 9 against other 1.
    Json catalogue = Json{{"kind", "catalogue"},
                          {"sequence", 5},
                          {"servers", Json::array({Json{{"id", "vexo"}, {"name", "Vexo publié"}}})}};
    const std::string archive = fakes::make_zip({ArchiveMember::file("bin/app", fakes::sleeping_app_script(60), 0755)});
    server.serve("/dl/app.zip", archive, "application/octet-stream");
    auto app = [&](const std::string& id, const std::string& name, uint64_t sequence) {
        Json m = fakes::app_manifest(name, "1.0", Platform::host().app_bin_key, server.url() + "/dl/app.zip", "zip",
                                     "bin/app");
        m["kind"] = "app";
        m["id"] = id;
        m["sequence"] = sequence;
        // The true hash and size of the archive make the manifest installable, so a substitute
        // wrongly accepted would show up as an installed app.
        m["bin"][Platform::host().app_bin_key]["sha256"] = sha256_hex(archive);
        m["bin"][Platform::host().app_bin_key]["size"] = archive.size();
        return dump_compact(m);
    };
    const std::string quillo = app("quillo", "Quillo", 9), other = app("other", "Other", 1);
    auto serve_genuine = [&] {
        pack.set_sequence(2);
        fakes::serve_signed(server, servers_path, dump_compact(catalogue), key);
        fakes::serve_signed(server, "/apps/quillo.json", quillo, key);
        fakes::serve_signed(server, "/apps/other.json", other, key);
    };
    // A missing file reads as empty text; the loop rejects that first, so two missing files cannot
    // pass for an unchanged record.
    auto record = [&] {
        std::error_code ec;
        return fs::exists(root / "signed_documents.json", ec) ? fakes::read_text(root / "signed_documents.json") : "";
    };
    auto mods = [&] {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(mods_dir(root), ec)) names.push_back(e.path().filename().string());
        // Directory order is unspecified, so the names are sorted before being compared.
        std::sort(names.begin(), names.end());
        return names;
    };
    auto app_args = [&](const std::string& id) {
        return Json{{"id", id}, {"manifest", server.url() + "/apps/" + id + ".json"}};
    };

    // Everything genuine first: the pack installed, the catalogue and both apps' manifests seen.
    pack.add("mods/a.jar", "A").add("mods/b.jar", "B").sign_with(key, 2);
    serve_genuine();
    fakes::LauncherRun installed = fakes::run_launcher({"--selftest"}, 180s);
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    ASSERT_EQ(mods(), (std::vector<std::string>{"a.jar", "b.jar"}));
    {
        // Asking for the servers and both app states makes the launcher read these documents
        // before any substitution. The block ends this launcher before the cases start their own.
        fakes::StdioLauncher launcher(fakes::built_program("torvane-stdio"));
        ASSERT_EQ(launcher.call("get_servers")["value"][0]["name"], "Vexo publié");
        ASSERT_EQ(launcher.call("app_state", app_args("quillo"))["value"]["latest"], "1.0");
        ASSERT_EQ(launcher.call("app_state", app_args("other"))["value"]["latest"], "1.0");
    }

    // The pack's own manifest with nothing but its sequence changed, from 2 to 6.
    Json pack_json = *parse_json(pack.manifest());
    pack_json["sequence"] = 6;
    const std::string later_pack = dump_compact(pack_json);
    struct Case {
        const char* what;
        std::string path;  // where the substitute is served
        std::string body;  // a genuine signed document of another kind or app, at a higher sequence
        // Runs the launcher against it; true when the substitute was refused.
        std::function<bool(std::string& seen)> refused;
        std::function<bool(std::string& seen)> genuine_accepted;
    };
    const std::vector<Case> cases = {
        {"catalogue at the pack address", PackMirror::MANIFEST_PATH, dump_compact(catalogue),
         [&](std::string& seen) {
             fakes::LauncherRun run = fakes::run_launcher({"--selftest"}, 180s);
             seen = run.out + run.err;
             // Status 1 alone could come from another failure, so the message must also name the
             // kind received and the kind expected.
             return run.status == 1 && seen.find("« catalogue » au lieu de « pack »") != std::string::npos;
         },
         [&](std::string& seen) {
             fakes::LauncherRun run = fakes::run_launcher({"--selftest"}, 180s);
             seen = run.out + run.err;
             return run.status == 0;
         }},
        {"pack at the catalogue address", servers_path, later_pack,
         [&](std::string& seen) {
             fakes::StdioLauncher launcher(fakes::built_program("torvane-stdio"));
             Json list = launcher.call("get_servers")["value"];
             seen = dump_compact(list) + " " + fakes::read_text(home.log_file());
             // This refusal does not stop the launcher: it answers with a list of three whose
             // first name is "Vexo". The published catalogue has one entry, "Vexo publié", so the
             // two cannot be confused.
             return list.size() == 3 && list[0]["name"] == "Vexo" && launcher.events("catalogue-unverified").size() == 1 &&
                    seen.find("« pack » au lieu de « catalogue »") != std::string::npos;
         },
         [&](std::string& seen) {
             fakes::StdioLauncher launcher(fakes::built_program("torvane-stdio"));
             Json list = launcher.call("get_servers")["value"];
             seen = dump_compact(list);
             return list.size() == 1 && list[0]["name"] == "Vexo publié" && launcher.events("catalogue-unverified").empty();
         }},
        {"app A's manifest at app B's address", "/apps/other.json", quillo,
         [&](std::string& seen) {
             fakes::StdioLauncher launcher(fakes::built_program("torvane-stdio"));
             Json answer = launcher.call("app_play", app_args("other"));
             // If the substitute is accepted after all, an app is now running; its process id is
             // handed over so that it does not outlive the test.
             if (answer.value("ok", false)) apps.add(static_cast<pid_t>(answer["value"].get<uint32_t>()));
             seen = dump_compact(answer);
             std::error_code ec;
             // The default is true here and false above, so an answer without "ok" counts neither
             // as a start nor as a refusal.
             return !answer.value("ok", true) && !fs::exists(root / "apps" / "other", ec) &&
                    seen.find("« quillo » au lieu de « other »") != std::string::npos;
         },
         [&](std::string& seen) {
             fakes::StdioLauncher launcher(fakes::built_program("torvane-stdio"));
             Json state = launcher.call("app_state", app_args("other"));
             seen = dump_compact(state);
             return state["value"]["name"] == "Other";
         }},
    };
    for (const Case& c : cases) {
        const std::string record_before = record();
        ASSERT_NE(record_before, "") << c.what;
        fakes::serve_signed(server, c.path, c.body, key);
        std::string seen;
        // `seen` is filled while the condition is evaluated, before the failure message reads it.
        EXPECT_TRUE(c.refused(seen)) << c.what << ": " << seen;
        EXPECT_EQ(mods(), (std::vector<std::string>{"a.jar", "b.jar"})) << c.what;
        EXPECT_EQ(record(), record_before) << c.what;
        // Bringing back the lower sequences is the second half of the proof: had the substitute's
        // sequence been remembered for this address, the genuine document would now look older
        // than it.
        serve_genuine();
        EXPECT_TRUE(c.genuine_accepted(seen)) << c.what << ": " << seen;
    }
}

}  // namespace
}  // namespace torvane
