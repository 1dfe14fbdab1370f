// torvane-demo-services: every outside service of the launcher, faked on 127.0.0.1 with the test
// fakes, for trying the real window offline. Prints the environment overrides that point the
// launcher at it (NAME=value lines, then "ready"), then one line per request it answers, and runs
// until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <string>

#include "core/platform.h"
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

    server.serve("/dl/quillo.zip", fakes::make_zip({fakes::ArchiveMember::file("Quillo/quillo",
                                                                               fakes::sleeping_app_script(5), 0755)}),
                 "application/octet-stream");
    server.serve("/apps/quillo.json",
                 dump_compact(fakes::app_manifest("Quillo", "2.1", platform.app_bin_key, base + "/dl/quillo.zip",
                                                  "zip", "Quillo/quillo")));
    server.serve("/mods/torvane-servers.json", dump_compact(catalogue(base)));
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
