#include "main/selftest.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "core/data_root_lock.h"
#include "core/endpoints.h"
#include "core/events.h"
#include "core/http_client.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/platform.h"
#include "install/install_context.h"
#include "main/app_info.h"
#include "main/startup.h"
#include "main/prepare_game.h"
#include "modsync/sync_mods.h"

namespace torvane {
namespace {

void print_line(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    // Line by line, so that a watcher sees progress as it happens.
    std::fflush(stdout);
}

// Prints progress in place of the page's progress bar: installation reports when done is a
// multiple of 100, synchronisation reports when it is a multiple of 10, and any report whose
// total is 0.
class ConsoleProgress : public EventSink {
public:
    void emit(std::string_view event, const Json& payload) override {
        if (event != "progress") return;
        const Json& phase = payload.at("phase");
        const uint64_t done = payload.at("done").get<uint64_t>();
        const uint64_t total = payload.at("total").get<uint64_t>();
        const uint64_t every = phase == "mods" ? 10 : 100;
        if (done % every != 0 && total != 0) return;
        print_line("  [" + std::to_string(done) + "/" + std::to_string(total) + "] " +
                   payload.at("label").get<std::string>());
    }
};

int fail(const Log& log, const char* step, const Error& error) {
    log.error(std::string("selftest failed at ") + step, error);
    std::fprintf(stderr, "ERREUR %s: %s\n", step, error.chain().c_str());
    std::fflush(stderr);
    return 1;
}

}  // namespace

int run_selftest() {
    const auto started = std::chrono::steady_clock::now();
    const Log log = start_log("torvane-launcher --selftest", PRODUCT_VERSION_LABEL);
    auto client = HttpClient::create(client_options_from_env(log));
    if (!client) {
        log.error("http client", client.error());
        std::fprintf(stderr, "http client: %s\n", client.error().chain().c_str());
        return 101;
    }
    const Endpoints endpoints = Endpoints::from_env();
    const Platform platform = Platform::host();
    const fs::path root = data_root(platform);
    ConsoleProgress progress;

    print_line(std::string("== INSTALL (MC ") + GAME_VERSION + " + Fabric " + FABRIC_LOADER_VERSION + ") ==");
    // One preparation of the game directory at a time, also against a play or another self-check
    // in another process: installation and synchronisation run under the data root's lock. A
    // wait for it is announced as a progress line.
    log.write("selftest: install into " + root.string());
    auto lock = DataRootLock::acquire(root, progress, "install");
    if (!lock) return fail(log, "INSTALL", lock.error());
    // The installation and the pack are fetched as one batch; what is printed, and where a
    // failure is told, stay those of the installation followed by the synchronisation.
    SyncOptions options;
    options.selftest_wording = true;
    // A build that trusts keys says which one vouched for the manifest, once it is verified.
    options.trust.on_verified = [](std::string_view document, const SignedBy& by) {
        print_line("OK signature: " + std::string(document) + " · clé " + by.key_id + " · séquence " +
                   std::to_string(by.sequence));
    };
    bool installed = false;
    auto on_installed = [&](const InstallResult& install) {
        installed = true;
        log.write("selftest: install ok, " + std::to_string(install.classpath.size()) + " jars");
        print_line("OK install: mainClass=" + install.main_class + " · " + std::to_string(install.classpath.size()) +
                   " jars au classpath");
        print_line("== MODSYNC (depuis " + endpoints.pack_url() + ") ==");
        log.write("selftest: modsync");
    };
    auto prepared = prepare_game(*client, endpoints, platform, root, progress, options, on_installed);
    if (!prepared) return fail(log, installed ? "MODSYNC" : "INSTALL", prepared.error());
    const SyncReport& synced = prepared->pack;
    log.write("selftest: modsync ok, pack v" + synced.version + ", " + std::to_string(synced.downloaded) +
              " downloaded, " + std::to_string(synced.deleted) + " deleted, " + std::to_string(synced.files) +
              " files");
    print_line("OK modsync: pack v" + synced.version + " · " + std::to_string(synced.downloaded) + " téléchargés · " +
               std::to_string(synced.deleted) + " supprimés · " + std::to_string(synced.files) + " fichiers");
    print_line("== SELFTEST OK ==");
    log.write("selftest ok (" + std::to_string(milliseconds_since(started)) + " ms)");
    return 0;
}

}  // namespace torvane
