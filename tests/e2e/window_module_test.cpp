// The window's libraries (GTK, WebKit) live in the window module, which only a window opens: the
// headless modes never map them, and a launcher without a usable module says so and ends with 101.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "fakes/child_process.h"
#include "fakes/fake_server.h"
#include "fakes/test_env.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool names_a_window_library(const std::string& text) {
    for (const char* lib : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk"})
        if (text.find(lib) != std::string::npos) return true;
    return false;
}

std::string ldd(const std::string& file) {
    fakes::ChildProcess ldd({"/usr/bin/ldd", file});
    std::string out = ldd.read_all_stdout(60s);
    EXPECT_EQ(ldd.wait(10s), 0) << file;
    return out;
}

TEST(WindowModule, TheProgramsLinkNoWindowLibraryButTheModuleDoes) {
    for (const char* program : {"torvane-launcher", "torvane-stdio"}) {
        std::string libs = ldd(fakes::built_program(program));
        EXPECT_FALSE(names_a_window_library(libs)) << program << ":\n" << libs;
    }
    EXPECT_TRUE(names_a_window_library(ldd(fakes::built_program("libtorvane-window.so"))));
}

// Holds requests until opened; opened at the latest when the test ends, before the server stops.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false, open = false;

    void open_now() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

TEST(WindowModule, ARunningSelfCheckMapsNoWindowLibrary) {
    Gate gate;
    fakes::FakeServer server;
    struct Opener {
        Gate& gate;
        ~Opener() { gate.open_now(); }
    } opener{gate};
    server.route("GET", "/mc/game/version_manifest_v2.json", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(gate.mutex);
        gate.reached = true;
        gate.changed.notify_all();
        gate.changed.wait_for(lock, 60s, [&] { return gate.open; });
        res.status = 503;
    });
    fakes::IsolatedHome home(server.url());
    fakes::ChildProcess selftest({fakes::built_program("torvane-launcher"), "--selftest"});
    {
        std::unique_lock lock(gate.mutex);
        ASSERT_TRUE(gate.changed.wait_for(lock, 60s, [&] { return gate.reached; })) << "the self-check never asked";
    }
    // The self-check is at its first request: everything it loads is loaded.
    const std::string maps = fakes::read_text("/proc/" + std::to_string(selftest.pid()) + "/maps");
    gate.open_now();
    EXPECT_NE(maps.find("libcurl"), std::string::npos) << maps;
    EXPECT_FALSE(names_a_window_library(maps)) << maps;
    EXPECT_EQ(selftest.wait(60s), 1);
}

// A copy of the launcher in a folder of its own (no display), beside whatever module the case puts
// there.
TEST(WindowModule, AMissingOrBrokenModuleIsAClearErrorNotACrash) {
    std::string zlib;  // a real shared object that is not a window module
    {
        std::string libs = ldd(fakes::built_program("torvane-launcher"));
        size_t at = libs.find("libz.so");
        size_t arrow = at == std::string::npos ? at : libs.find("=> ", at);
        if (arrow != std::string::npos) zlib = libs.substr(arrow + 3, libs.find(' ', arrow + 3) - arrow - 3);
    }
    struct Case {
        const char* module;  // nullptr: none; "ELF:…": a copy of that library; else the file's text
        const char* error;
    } cases[] = {
        // The real one is found beside the program; what stops the window is then the display.
        {"ELF:window", "erreur au lancement du launcher: impossible d'ouvrir l'affichage"},
        {nullptr, "erreur au lancement du launcher: module de la fenêtre introuvable (cherché : "},
        {"pas un module\n", "erreur au lancement du launcher: module de la fenêtre illisible : "},
        {"ELF:zlib", "erreur au lancement du launcher: module de la fenêtre invalide : "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        fakes::IsolatedHome home(fakes::refused_url());
        home.env().unset("DISPLAY").unset("WAYLAND_DISPLAY");
        const fs::path dir = home.dir() / "bin";
        fs::create_directories(dir);
        fs::copy_file(fakes::built_program("torvane-launcher"), dir / "torvane-launcher");
        if (c.module != nullptr && std::string(c.module) == "ELF:window") {
            fs::copy_file(fakes::built_program("libtorvane-window.so"), dir / "libtorvane-window.so");
        } else if (c.module != nullptr && std::string(c.module) == "ELF:zlib") {
            if (zlib.empty()) continue;  // no zlib among the launcher's libraries here
            fs::copy_file(zlib, dir / "libtorvane-window.so");
        } else if (c.module != nullptr) {
            fakes::write_text(dir / "libtorvane-window.so", c.module);
        }
        fakes::ChildProcess launcher({(dir / "torvane-launcher").string()});
        std::string err = launcher.read_all_stderr(60s);
        EXPECT_EQ(launcher.wait(30s), 101) << err;
        EXPECT_TRUE(err.starts_with(c.error)) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    }
}

}  // namespace
}  // namespace torvane
