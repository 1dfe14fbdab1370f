// Network faults during the self-check's installation and pack synchronisation: every broken
// transfer ends the run with one clear error line, leaves no file at its final path that is not
// the verified one, and the next run (the fault gone) completes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/events.h"
#include "core/files.h"
#include "core/http_client.h"
#include "core/paths.h"
#include "core/platform.h"
#include "fakes/child_process.h"
#include "fakes/app_mirror.h"
#include "fakes/fake_server.h"
#include "fakes/flaky_route.h"
#include "fakes/game_mirror.h"
#include "fakes/java_runtime.h"
#include "fakes/pack_mirror.h"
#include "fakes/test_env.h"
#include "appsync/app_install.h"
#include "java/java_runtime.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using fakes::GameMirror;
using fakes::PackMirror;

using SelftestRun = fakes::LauncherRun;

SelftestRun selftest() { return fakes::run_launcher(); }

// Every file of the game and the pack that stands at its final path holds exactly the published
// content; temporary files are listed in `temps`.
void expect_only_verified_files(const fs::path& game, const GameMirror& mirror, const PackMirror& pack,
                                const std::string& what, std::vector<std::string>* temps = nullptr) {
    std::map<std::string, const std::string*> expected;
    for (const auto& f : mirror.files()) expected[f.relative] = &f.content;
    for (const auto& f : pack.files()) expected[f.path] = &f.content;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(game, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        const std::string name = it->path().filename().string();
        if (is_temp_name(name)) {
            if (temps) temps->push_back(it->path().string());
            continue;
        }
        const std::string relative = it->path().lexically_relative(game).generic_string();
        auto found = expected.find(relative);
        if (found == expected.end()) continue;  // documents, natives, server list
        EXPECT_EQ(fakes::read_text(it->path()) == *found->second, true) << what << ": " << relative << " is not the published file";
    }
}

// One transfer of a file, broken in one way.
struct Fault {
    const char* name;
    const char* cause;  // the part of the error text that names it
    size_t requests;    // how often the file is asked for before the error stands
    // Replaces the route of `url_path` on `server`; `content` is the right body.
    std::function<void(fakes::FakeServer&, const std::string& url_path, const std::string& content)> apply;
};

const std::vector<Fault>& faults() {
    static const std::vector<Fault> list = {
        {"connection dropped mid-body", "transfer closed with ", 4,
         [](fakes::FakeServer& s, const std::string& p, const std::string& c) { s.serve_truncated(p, c.substr(0, c.size() / 2), c.size()); }},
        {"body shorter than announced", "transfer closed with 1 bytes remaining to read", 4,
         [](fakes::FakeServer& s, const std::string& p, const std::string& c) { s.serve_truncated(p, c.substr(0, c.size() - 1), c.size()); }},
        {"500", "HTTP status server error (500) for url (", 4,
         [](fakes::FakeServer& s, const std::string& p, const std::string&) { s.serve(p, "boom", "text/plain", 500); }},
        {"503", "HTTP status server error (503) for url (", 4,
         [](fakes::FakeServer& s, const std::string& p, const std::string&) { s.serve(p, "busy", "text/plain", 503); }},
        // Fetched once more from the origin: a cache may have served a bad copy.
        {"wrong digest", " (fichier corrompu)", 2,
         [](fakes::FakeServer& s, const std::string& p, const std::string& c) { s.serve(p, c + "x", "application/octet-stream"); }},
        // The server answers, then sends nothing for longer than the stall limit (2 s here).
        {"stalled server", "Operation too slow.", 4,
         [](fakes::FakeServer& s, const std::string& p, const std::string& c) { s.serve_slow(p, c, c.size(), 6s); }},
        // Bytes keep coming, but far below the 1 KiB/s a transfer must average over that limit.
        {"trickle of 2 bytes a second", "Operation too slow.", 4,
         [](fakes::FakeServer& s, const std::string& p, const std::string& c) { s.serve_slow(p, c, 1, 500ms); }},
    };
    return list;
}

std::string path_of(const std::string& url, const fakes::FakeServer& server) { return url.substr(server.url().size()); }

// What the server at `path` answers now (a generated document, a published file).
std::string body_at(const fakes::FakeServer& server, const std::string& path) {
    httplib::Client client("127.0.0.1", server.port());
    auto answer = client.Get(path.c_str());
    return answer && answer->status == 200 ? answer->body : std::string();
}

// The support log's lines that announce a retry.
std::vector<std::string> retry_lines(const fs::path& log_file) {
    std::vector<std::string> lines;
    const std::string text = fakes::read_text(log_file);
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (text.find(" http retry ", start) < end) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A request of the installation or the pack that fails once, in a way that passes with time, is
// tried again and the run completes as if nothing had happened: nothing on its output, the file
// asked for twice, one line in the support log. Every such failure on an asset object; one each
// on the documents, the client jar, a library and a mod.
TEST(Faults, AFailureThatPassesIsInvisible) {
    using fakes::Failure;
    struct Case {
        std::string path;  // on the server; empty: an asset object
        Failure failure;
    };
    std::vector<Case> cases = {
        {GameMirror::MANIFEST_PATH, Failure::Status503},
        {GameMirror::VERSION_DOCUMENT_PATH, Failure::Reset},
        {GameMirror::PROFILE_PATH, Failure::Status502},
        {PackMirror::MANIFEST_PATH, Failure::Status500},
        {"client jar", Failure::Status429},
        {"library", Failure::Stall},
        {"mod", Failure::Reset},
    };
    for (Failure failure : fakes::transient_failures()) cases.push_back({"", failure});
    for (const Case& c : cases) {
        fakes::FakeServer server;
        GameMirror game(server);
        PackMirror pack(server);
        pack.add_sample_mods(3);
        fakes::IsolatedHome home(server.url());
        home.env().set("TORVANE_STALL_SECONDS", "2");
        std::string path = c.path;
        for (const auto* f : game.installed_files(Platform::host().os_name)) {
            if ((path.empty() && f->origin == GameMirror::Origin::Asset) ||
                (path == "client jar" && f->origin == GameMirror::Origin::Client) ||
                (path == "library" && f->origin == GameMirror::Origin::Library)) {
                path = f->url_path;
            }
        }
        if (path == "mod") path = path_of(pack.file_url("mods/mod-002.jar"), server);
        const std::string what = path + " / " + fakes::failure_name(c.failure);
        const std::string body = body_at(server, path);
        ASSERT_FALSE(body.empty()) << what;
        fakes::serve_flaky(server, path, body, {c.failure});

        SelftestRun run = selftest();
        EXPECT_EQ(run.status, 0) << what << "\n" << run.out << run.err;
        EXPECT_NE(run.out.find("SELFTEST OK"), std::string::npos) << what;
        EXPECT_EQ(run.err, "") << what;
        EXPECT_EQ(run.out.find("retry"), std::string::npos) << what;
        EXPECT_EQ(server.count(path), 2u) << what;
        const std::vector<std::string> lines = retry_lines(home.log_file());
        ASSERT_EQ(lines.size(), 1u) << what;
        EXPECT_NE(lines[0].find(path + " (try 2 of 4 in "), std::string::npos) << what << ": " << lines[0];
    }
}

TEST(Faults, EveryBrokenTransferFailsCleanlyAndTheNextRunCompletes) {
    // Which file of which operation is broken: the client jar, a vanilla library and an asset
    // object (installation), and a mod (pack synchronisation).
    enum class Target { Client, Library, Asset, Mod };
    const std::pair<Target, const char*> targets[] = {
        {Target::Client, "ERREUR INSTALL: "},
        {Target::Library, "ERREUR INSTALL: "},
        {Target::Asset, "ERREUR INSTALL: "},
        {Target::Mod, "ERREUR MODSYNC: "},
    };
    size_t injected = 0;
    for (const auto& [target, prefix] : targets) {
        for (const Fault& fault : faults()) {
            fakes::FakeServer server;
            GameMirror game(server);
            PackMirror pack(server);
            pack.add_sample_mods(3);
            fakes::IsolatedHome home(server.url());
            home.env().set("TORVANE_STALL_SECONDS", "2");

            std::string url_path, content, relative;
            bool game_file = target != Target::Mod;
            if (game_file) {
                const GameMirror::File* chosen = nullptr;
                for (const auto* f : game.installed_files(Platform::host().os_name)) {
                    bool match = (target == Target::Client && f->origin == GameMirror::Origin::Client) ||
                                 (target == Target::Library && f->origin == GameMirror::Origin::Library) ||
                                 (target == Target::Asset && f->origin == GameMirror::Origin::Asset);
                    if (match) chosen = f;  // the last one of its kind
                }
                ASSERT_NE(chosen, nullptr);
                relative = chosen->relative;
                url_path = chosen->url_path;
                content = chosen->content;
            } else {
                relative = "mods/mod-002.jar";
                url_path = path_of(pack.file_url(relative), server);
                for (const auto& f : pack.files())
                    if (f.path == relative) content = f.content;
            }
            const std::string what = relative + " / " + fault.name;
            fault.apply(server, url_path, content);
            ++injected;

            SelftestRun failed = selftest();
            EXPECT_EQ(failed.status, 1) << what << "\n" << failed.out << failed.err;
            EXPECT_TRUE(failed.err.starts_with(prefix)) << what << ": " << failed.err;
            EXPECT_NE(failed.err.find(fault.cause), std::string::npos) << what << ": " << failed.err;
            EXPECT_EQ(std::count(failed.err.begin(), failed.err.end(), '\n'), 1) << what << ": " << failed.err;
            EXPECT_EQ(failed.out.find("SELFTEST OK"), std::string::npos) << what;
            EXPECT_EQ(server.count(url_path), fault.requests) << what;
            EXPECT_FALSE(fs::exists(game_dir(home.data_root()) / relative)) << what;
            expect_only_verified_files(game_dir(home.data_root()), game, pack, what);

            // The fault gone (the mirrors publish every file again), the next run completes.
            if (game_file) {
                game.set_fault(relative, GameMirror::Fault::None);
            } else {
                pack.set_fault(relative, PackMirror::Fault::None);
            }
            SelftestRun again = selftest();
            EXPECT_EQ(again.status, 0) << what << ": " << again.err;
            EXPECT_EQ(fakes::read_text(game_dir(home.data_root()) / relative), content) << what;
            std::vector<std::string> temps;
            expect_only_verified_files(game_dir(home.data_root()), game, pack, what, &temps);
            EXPECT_TRUE(temps.empty()) << what << ": " << temps.front();
        }
    }
    EXPECT_EQ(injected, 4 * faults().size());
}

// The Java runtime and an app archive each fail once, then come whole: the installation goes on.
TEST(Faults, ArchivesThatFailOnceInstall) {
    using fakes::Failure;
    const Platform platform = Platform::linux();
    const std::string api_path = fakes::java_runtime_api_path("linux", platform.java_arch);
    std::string filler;
    for (int i = 0; filler.size() < (256u << 10); ++i) filler += std::to_string(i * 7919 % 100003) + ",";
    const std::string runtime = fakes::make_tar_gz({fakes::ArchiveMember::file("jre/bin/java", "#!/bin/sh\nexit 0\n", 0755),
                                                    fakes::ArchiveMember::file("jre/lib/modules", filler)});
    const std::string app = fakes::make_zip({fakes::ArchiveMember::file("Q/quillo", filler, 0755)});
    NullEventSink events;
    for (Failure failure : {Failure::Reset, Failure::Status503}) {
        const std::string what = fakes::failure_name(failure);
        fakes::FakeServer server;
        HttpClient client = *HttpClient::create();  // closed before its server
        fakes::TempDir home;
        fakes::serve_flaky(server, api_path, runtime, {failure});
        Endpoints endpoints = Endpoints::defaults();
        endpoints.adoptium = server.url();
        auto java = ensure_java(std::nullopt, client, events, home / "root", platform, endpoints);
        ASSERT_TRUE(java.has_value()) << what << ": " << java.error().chain();
        EXPECT_EQ(fakes::read_text(runtime_dir(home / "root") / "jre/lib/modules"), filler) << what;
        EXPECT_EQ(server.count(api_path), 2u) << what;

        fakes::serve_flaky(server, "/dl/quillo", app, {failure});
        const fs::path apps = home / "apps";
        AppsContext ctx{client, platform, apps, events};
        AppManifest manifest{"Quillo", "2.1", {}, {}};
        manifest.bin["linux"] = AppBin{server.url() + "/dl/quillo", AppPacking::Zip, "Q/quillo", {}, {}};
        auto installed = install_app(ctx, "quillo", manifest);
        ASSERT_TRUE(installed.has_value()) << what << ": " << installed.error().chain();
        EXPECT_EQ(fakes::read_text(apps / "quillo/Q/quillo"), filler) << what;
        EXPECT_EQ(server.count("/dl/quillo"), 2u) << what;
        EXPECT_FALSE(fakes::has_temp_files(home.path())) << what;
    }
}

// The Java runtime download under the same faults (but the digest one: the runtime API gives no
// digest; an archive that is not one fails at the unpacking), and faults of the unpacking: an
// archive cut after the java program, a write that fails (a file-size limit here, a full disk
// alike). A failed attempt leaves no runtime (never a partial one whose java still starts) and
// no temporary file, its text names the cause, and the next attempt downloads and installs it.
TEST(Faults, JavaDownloadFailsCleanlyAndTheNextAttemptInstalls) {
    const Platform platform = Platform::linux();
    const std::string api_path = fakes::java_runtime_api_path("linux", platform.java_arch);
    // Big enough that half of it is not a readable archive prefix by chance.
    std::string filler;
    for (int i = 0; filler.size() < (256u << 10); ++i) filler += std::to_string(i * 7919 % 100003) + ",";
    const std::string archive =
        fakes::make_tar_gz({fakes::ArchiveMember::file("jre/bin/java", "#!/bin/sh\nexit 0\n", 0755),
                            fakes::ArchiveMember::file("jre/lib/modules", filler),
                            fakes::ArchiveMember::file("jre/lib/big", std::string(1u << 20, 'b')),
                            fakes::ArchiveMember::file("jre/conf/security/java.security", "# last\n")});
    struct Case {
        std::string name;
        std::function<void(fakes::FakeServer&)> apply;
        unsigned long long file_size_limit = 0;  // none when 0
        std::string says;                        // in the error chain, when given
    };
    std::vector<Case> cases;
    for (const Fault& fault : faults()) {
        if (std::string(fault.name) == "wrong digest") continue;
        cases.push_back({fault.name, [&](fakes::FakeServer& s) { fault.apply(s, api_path, archive); }, 0, fault.cause});
    }
    cases.push_back({"archive cut after the java program",
                     [&](fakes::FakeServer& s) { s.serve(api_path, archive.substr(0, archive.size() * 3 / 4), "application/octet-stream"); },
                     0, ""});
    cases.push_back({"write failure while unpacking", [&](fakes::FakeServer& s) { fakes::serve_java_runtime(s, archive, "linux", platform.java_arch); },
                     512u << 10, "Write failed: " + std::string(std::strerror(EFBIG))});
    HttpClient::Options options;
    options.stall_timeout_seconds = 2;
    NullEventSink events;
    for (const Case& c : cases) {
        fakes::FakeServer server;
        // A client of its own, closed before its server: a kept-alive connection would hold the
        // server's shutdown.
        HttpClient client = *HttpClient::create(options);
        fakes::TempDir home;
        const fs::path root = home / "root";
        Endpoints endpoints = Endpoints::defaults();
        endpoints.adoptium = server.url();
        c.apply(server);
        Result<std::string> failed;
        {
            std::optional<fakes::ScopedFileSizeLimit> limit;
            if (c.file_size_limit != 0) limit.emplace(c.file_size_limit);
            failed = ensure_java(std::nullopt, client, events, root, platform, endpoints);
        }
        ASSERT_FALSE(failed.has_value()) << c.name;
        EXPECT_FALSE(failed.error().chain().empty()) << c.name;
        EXPECT_EQ(failed.error().message.find("non exécutable"), std::string::npos) << c.name << ": " << failed.error().message;
        if (!c.says.empty()) {
            EXPECT_NE(failed.error().chain().find(c.says), std::string::npos) << c.name << ": " << failed.error().chain();
        }
        EXPECT_FALSE(find_java(runtime_dir(root)).has_value()) << c.name;
        EXPECT_FALSE(fakes::has_temp_files(root)) << c.name;

        const size_t asked = server.count(api_path);
        fakes::serve_java_runtime(server, archive, "linux", platform.java_arch);
        auto installed = ensure_java(std::nullopt, client, events, root, platform, endpoints);
        ASSERT_TRUE(installed.has_value()) << c.name << ": " << installed.error().chain();
        EXPECT_EQ(server.count(api_path), asked + 1) << c.name << ": the next attempt downloads again";
        EXPECT_EQ(fakes::read_text(runtime_dir(root) / "jre/lib/modules"), filler) << c.name;
        EXPECT_TRUE(fs::exists(runtime_dir(root) / "jre/conf/security/java.security")) << c.name;
        EXPECT_EQ(*installed, (runtime_dir(root) / "jre/bin/java").string()) << c.name;
        EXPECT_FALSE(fakes::has_temp_files(root)) << c.name;
    }
    EXPECT_EQ(cases.size(), faults().size() + 1);
}

// A companion app's download under the same faults (apps carry no digest): a failed installation
// leaves the app not installed, no file at the place of the program, no temporary file; the next
// attempt installs it.
TEST(Faults, AppInstallFailsCleanlyAndTheNextAttemptInstalls) {
    std::string filler;
    for (int i = 0; filler.size() < (256u << 10); ++i) filler += std::to_string(i * 7919 % 100003) + ",";
    HttpClient::Options options;
    options.stall_timeout_seconds = 2;
    NullEventSink events;
    size_t injected = 0;
    for (bool zip : {false, true}) {
        const std::string body = zip ? fakes::make_zip({fakes::ArchiveMember::file("Q/quillo", filler, 0755)}) : filler;
        const std::string exec = zip ? "Q/quillo" : "quillo";
        for (const Fault& fault : faults()) {
            if (std::string(fault.name) == "wrong digest") continue;
            const std::string what = std::string(zip ? "zip / " : "single file / ") + fault.name;
            fakes::FakeServer server;
            HttpClient client = *HttpClient::create(options);  // closed before its server
            fakes::TempDir home;
            const fs::path apps = home / "apps";
            AppsContext ctx{client, Platform::linux(), apps, events};
            AppManifest manifest{"Quillo", "2.1", {}, {}};
            manifest.bin["linux"] = AppBin{server.url() + "/dl/quillo", zip ? AppPacking::Zip : AppPacking::SingleFile, exec, {}, {}};
            fault.apply(server, "/dl/quillo", body);
            ++injected;
            auto failed = install_app(ctx, "quillo", manifest);
            EXPECT_FALSE(failed.has_value()) << what;
            EXPECT_FALSE(installed_app_version(apps, "quillo").has_value()) << what;
            EXPECT_FALSE(fs::exists(apps / "quillo" / exec)) << what;

            server.serve("/dl/quillo", body, "application/octet-stream");
            auto installed = install_app(ctx, "quillo", manifest);
            ASSERT_TRUE(installed.has_value()) << what << ": " << installed.error().chain();
            EXPECT_EQ(installed_app_version(apps, "quillo"), "2.1") << what;
            EXPECT_EQ(fakes::read_text(apps / "quillo" / exec), filler) << what;
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(apps, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
                EXPECT_FALSE(is_temp_name(it->path().filename().string())) << what << ": " << it->path();
        }
    }
    EXPECT_EQ(injected, 2 * (faults().size() - 1));
}

// Two installations at once (another launcher, or another entry of this one): they run one after
// the other, neither removes what the other is writing (a download of "quillo.beta" is no
// leftover of "quillo"), and each ends installed.
TEST(Faults, AppInstallationsAtOnceBothComplete) {
    std::string filler;
    for (int i = 0; filler.size() < (256u << 10); ++i) filler += std::to_string(i * 7919 % 100003) + ",";
    const std::string body = fakes::make_zip({fakes::ArchiveMember::file("Q/app", filler, 0755)});
    struct Case {
        std::string first, second;  // the first one's download is slow
    };
    const Case cases[] = {{"quillo.beta", "quillo"}, {"quillo", "quillo"}};
    NullEventSink events;
    for (const Case& c : cases) {
        const std::string what = c.first + " then " + c.second;
        fakes::FakeServer server;
        HttpClient client = *HttpClient::create();  // closed before its server
        fakes::TempDir home;
        const fs::path apps = home / "apps";
        AppsContext ctx{client, Platform::linux(), apps, events};
        server.serve_slow("/dl/first", body, 16u << 10, 150ms);
        server.serve("/dl/second", body, "application/octet-stream");
        AppManifest first{"First", "1.0", {}, {}}, second{"Second", "2.0", {}, {}};
        first.bin["linux"] = AppBin{server.url() + "/dl/first", AppPacking::Zip, "Q/app", {}, {}};
        second.bin["linux"] = AppBin{server.url() + "/dl/second", AppPacking::Zip, "Q/app", {}, {}};

        Result<void> first_result;
        std::thread slow([&] { first_result = install_app(ctx, c.first, first); });
        // The second starts while the first is downloading.
        for (int i = 0; i < 200 && !fakes::has_temp_files(apps); ++i) std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(fakes::has_temp_files(apps)) << what;
        auto second_result = install_app(ctx, c.second, second);
        slow.join();
        EXPECT_TRUE(first_result.has_value()) << what << ": " << first_result.error().chain();
        EXPECT_TRUE(second_result.has_value()) << what << ": " << second_result.error().chain();
        EXPECT_EQ(installed_app_version(apps, c.second), "2.0") << what;
        if (c.first != c.second) {
            EXPECT_EQ(installed_app_version(apps, c.first), "1.0") << what;
            EXPECT_EQ(fakes::read_text(apps / c.first / "Q/app"), filler) << what;
        }
        EXPECT_EQ(fakes::read_text(apps / c.second / "Q/app"), filler) << what;
        EXPECT_FALSE(fakes::has_temp_files(apps)) << what;
    }
}

// An update whose unpacking cannot write every file (a file-size limit here, a full disk alike)
// fails with the cause and records nothing: the installed version stays, whole.
TEST(Faults, AnAppUpdateThatCannotBeWrittenKeepsThePreviousInstallation) {
    const std::string big(2u << 20, 'b');
    NullEventSink events;
    for (bool zip : {true, false}) {
        const char* what = zip ? "zip" : "tar.gz";
        fakes::FakeServer server;
        HttpClient client = *HttpClient::create();
        fakes::TempDir home;
        const fs::path apps = home / "apps";
        AppsContext ctx{client, Platform::linux(), apps, events};
        auto pack = [&](std::vector<fakes::ArchiveMember> members) {
            return zip ? fakes::make_zip(members) : fakes::make_tar_gz(members);
        };
        server.serve("/dl/1", pack({fakes::ArchiveMember::file("Q/app", "#!/bin/sh\n", 0755)}), "application/octet-stream");
        server.serve("/dl/2", pack({fakes::ArchiveMember::file("Q/app", "#!/bin/sh\n# 2\n", 0755),
                                    fakes::ArchiveMember::file("Q/data.pak", big)}),
                     "application/octet-stream");
        AppManifest v1{"Quillo", "1.0", {}, {}}, v2{"Quillo", "2.0", {}, {}};
        v1.bin["linux"] = AppBin{server.url() + "/dl/1", zip ? AppPacking::Zip : AppPacking::TarGz, "Q/app", {}, {}};
        v2.bin["linux"] = AppBin{server.url() + "/dl/2", zip ? AppPacking::Zip : AppPacking::TarGz, "Q/app", {}, {}};
        ASSERT_TRUE(install_app(ctx, "quillo", v1).has_value()) << what;

        Result<void> updated;
        {
            fakes::ScopedFileSizeLimit limit(1u << 20);
            updated = install_app(ctx, "quillo", v2);
        }
        ASSERT_FALSE(updated.has_value()) << what;
        EXPECT_NE(updated.error().message.find("Write failed: " + std::string(std::strerror(EFBIG))), std::string::npos)
            << what << ": " << updated.error().message;
        EXPECT_EQ(installed_app_version(apps, "quillo"), "1.0") << what;
        EXPECT_EQ(fakes::read_text(apps / "quillo/Q/app"), "#!/bin/sh\n") << what;
        EXPECT_FALSE(fs::exists(apps / "quillo/Q/data.pak")) << what;
        EXPECT_FALSE(fakes::has_temp_files(apps)) << what;

        // Room again: the update installs whole.
        ASSERT_TRUE(install_app(ctx, "quillo", v2).has_value()) << what;
        EXPECT_EQ(installed_app_version(apps, "quillo"), "2.0") << what;
        EXPECT_EQ(fakes::read_text(apps / "quillo/Q/data.pak"), big) << what;
    }
}

// A slow but steady transfer is alive: the client jar at 5 KiB/s (above the 1 KiB/s a transfer
// must average over the stall limit) and a small mod in slow pieces both complete.
TEST(Faults, ASlowButSteadyTransferCompletes) {
    fakes::FakeServer server;
    GameMirror game(server);
    PackMirror pack(server);
    pack.add_sample_mods(2);
    fakes::IsolatedHome home(server.url());
    home.env().set("TORVANE_STALL_SECONDS", "2");
    const auto& jar = game.file(GameMirror::CLIENT_JAR);
    server.serve_slow(jar.url_path, jar.content, 512, 100ms);
    const auto& mod = pack.files().front();
    server.serve_slow(path_of(pack.file_url(mod.path), server), mod.content, 16, 50ms);
    SelftestRun run = selftest();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(fakes::read_text(client_jar_path(home.data_root())), jar.content);
    EXPECT_EQ(fakes::read_text(game_dir(home.data_root()) / mod.path), mod.content);
}

}  // namespace
}  // namespace torvane
