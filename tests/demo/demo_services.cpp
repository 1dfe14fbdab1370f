// torvane-demo-services: every outside service of the launcher, faked on 127.0.0.1 with the test
// fakes, for trying the real window offline. Prints the environment overrides that point the
// launcher at it (NAME=value lines, then "ready"), then one line per request it answers, and runs
// until SIGINT or SIGTERM.
//
// Given TORVANE_DEMO_PUBLISH (the torvane-publish program) and TORVANE_DEMO_SIGNING_KEY (a secret
// key it made), the network publishes as its maintainers do: the pack is built by
// `torvane-publish pack`, and the pack manifest, the catalogue and the app manifest are signed by
// `torvane-publish sign`, each signature served at the document's address + ".minisig".
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/platform.h"
#include "core/sha256.h"
#include "fakes/child_process.h"
#include "fakes/app_mirror.h"
#include "fakes/fake_server.h"
#include "fakes/game_mirror.h"
#include "fakes/java_runtime.h"
#include "fakes/microsoft_services.h"
#include "fakes/pack_mirror.h"
#include "fakes/stand_in_game.h"
#include "fakes/test_env.h"

namespace torvane {
namespace {

// Two game servers and one companion app. The game servers' addresses are never reached: the
// stand-in game only records its command line.
Json catalogue(const std::string& base) {
    return Json{{"servers", Json::array({
                                Json{{"id", "vexo"},
                                     {"name", "Vexo"},
                                     {"sub", "Serveur de démonstration"},
                                     {"address", "127.0.0.1"},
                                     {"emoji", "🚀"}},
                                Json{{"id", "mirel"},
                                     {"name", "Mirel"},
                                     {"sub", "Deuxième serveur de démonstration"},
                                     {"address", "127.0.0.1"},
                                     {"port", 25570},
                                     {"emoji", "🌲"}},
                                Json{{"id", "quillo"},
                                     {"name", "Quillo"},
                                     {"sub", "Application compagnon"},
                                     {"kind", "app"},
                                     {"emoji", "🪶"},
                                     {"manifest", base + "/apps/quillo.json"}},
                            })}};
}

namespace fs = std::filesystem;

// The maintainers' tool, run as they would run it; what it made stays in `dir`.
struct Publisher {
    std::string tool;
    std::string key;
    fakes::TempDir dir;

    static std::optional<Publisher> from_env() {
        const char* tool = std::getenv("TORVANE_DEMO_PUBLISH");
        const char* key = std::getenv("TORVANE_DEMO_SIGNING_KEY");
        if (tool == nullptr || key == nullptr) return std::nullopt;
        return std::make_optional<Publisher>(tool, key);
    }
    Publisher(std::string t, std::string k) : tool(std::move(t)), key(std::move(k)) {}

    void run(std::vector<std::string> args) const {
        args.insert(args.begin(), tool);
        fakes::ChildProcess child(args);
        std::string err = child.read_all_stderr(std::chrono::seconds(120));
        if (child.wait(std::chrono::seconds(10)) != 0) throw std::runtime_error(args[1] + ": " + err);
    }

    // Signs `body` (after `kind`, e.g. {"--kind", "catalogue"}, has been added to it when it lacks
    // one) and serves what was signed at `path` with its signature.
    void serve_signed(fakes::FakeServer& server, const std::string& path, const std::string& body,
                      const std::vector<std::string>& kind = {}) const {
        fs::path file = dir / fs::path(path).filename().string();
        fakes::write_text(file, body);
        std::vector<std::string> args = {"sign", file.string(), "--key", key};
        args.insert(args.end(), kind.begin(), kind.end());
        run(args);
        server.serve(path, fakes::read_text(file));
        server.serve(path + ".minisig", fakes::read_text(file.string() + ".minisig"), "text/plain");
    }

    // The pack's files laid out as the game directory, built and signed by the tool, and served
    // as a static host would serve its output folder.
    void serve_pack(fakes::FakeServer& server, const fakes::PackMirror& pack) const {
        for (const auto& f : pack.files()) fakes::write_text(dir / "pack" / f.path, f.content);
        const fs::path site = dir / "site";
        run({"pack", (dir / "pack").string(), "--name", pack.name(), "--version", pack.version(), "--base-url",
             server.url() + "/mods", "--out", site.string()});
        for (const auto& e : fs::recursive_directory_iterator(site / "files")) {
            if (e.is_regular_file()) {
                server.serve("/mods/" + fs::relative(e.path(), site).generic_string(), fakes::read_text(e.path()),
                             "application/octet-stream");
            }
        }
        serve_signed(server, "/mods/torvane-pack.json", fakes::read_text(site / "torvane-pack.json"));
    }
};

int run() {
    // Blocked before any server thread starts, so that only sigwait below receives them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    fakes::FakeServer server;
    const std::string base = server.url();

    fakes::GameMirror game(server);
    game.set_content(fakes::GameMirror::CLIENT_JAR, fakes::stand_in_game_jar());
    fakes::PackMirror pack(server, "Torvane Pack (démo)", "1.0.0");
    pack.add_sample_mods(3).add("config/torvane.toml", "demo = true\n");
    fakes::MicrosoftServices microsoft(server);

    const Platform platform = Platform::host();
    fakes::serve_java_runtime(server, fakes::read_text(fakes::packed_system_runtime()), platform.java_os,
                              platform.java_arch);

    const std::string quillo_zip =
        fakes::make_zip({fakes::ArchiveMember::file("Quillo/quillo", fakes::sleeping_app_script(5), 0755)});
    server.serve("/dl/quillo.zip", quillo_zip, "application/octet-stream");
    Json quillo = fakes::app_manifest("Quillo", "2.1", platform.app_bin_key, base + "/dl/quillo.zip", "zip", "Quillo/quillo");
    // What a signed app manifest carries: its sequence, and the archive's digest and size (the
    // signature then covers the program it installs). A launcher that trusts no key ignores them.
    quillo["sequence"] = 1;
    quillo["bin"][platform.app_bin_key]["sha256"] = sha256_hex(quillo_zip);
    quillo["bin"][platform.app_bin_key]["size"] = quillo_zip.size();
    Json servers = catalogue(base);
    servers["sequence"] = 1;

    const std::optional<Publisher> publisher = Publisher::from_env();
    if (publisher) {
        publisher->serve_pack(server, pack);
        publisher->serve_signed(server, "/apps/quillo.json", dump_pretty(quillo) + "\n", {"--kind", "app", "--id", "quillo"});
        publisher->serve_signed(server, "/mods/torvane-servers.json", dump_pretty(servers) + "\n", {"--kind", "catalogue"});
    } else {
        server.serve("/apps/quillo.json", dump_compact(quillo));
        server.serve("/mods/torvane-servers.json", dump_compact(servers));
    }
    server.clear_log();

    for (const char* const* name = fakes::endpoint_variables(); *name != nullptr; ++name) {
        std::printf("%s=%s\n", *name, base.c_str());
    }
    std::printf("ready\n");
    std::fflush(stdout);

    // One line per answered request until asked to stop.
    size_t shown = 0;
    const timespec tick{0, 200'000'000};
    for (;;) {
        int sig = sigtimedwait(&stop, nullptr, &tick);
        auto log = server.requests();
        for (; shown < log.size(); ++shown) std::printf("%s %s\n", log[shown].method.c_str(), log[shown].target.c_str());
        std::fflush(stdout);
        if (sig == SIGINT || sig == SIGTERM) return 0;
    }
}

}  // namespace
}  // namespace torvane

int main() {
    try {
        return torvane::run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "torvane-demo-services: %s\n", e.what());
        return 1;
    }
}
