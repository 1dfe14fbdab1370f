// The window's libraries (GTK, WebKit) live in the window module, which only a window opens: the
// headless modes never map them, and a launcher without a usable module says so and ends with 101.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "fakes/child_process.h"
#include "fakes/fake_server.h"
#include "fakes/game_mirror.h"
#include "fakes/pack_mirror.h"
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

// The window's libraries hold about thirty descriptors while it is open (29 at rest with GTK and
// WebKit). With as many held, at a hard limit of 50, the transfers leave room for them: the
// installation completes instead of failing with "Too many open files".
TEST(WindowModule, TransfersLeaveRoomForTheWindowsDescriptors) {
    fakes::FakeServer server;
    fakes::GameMirror game(server);
    fakes::PackMirror pack(server);
    pack.add_sample_mods(40);
    fakes::IsolatedHome home(server.url());
    std::string held;
    for (int fd = 3; fd < 33; ++fd) held += " " + std::to_string(fd) + "</dev/null";
    fakes::ChildProcess p({"/bin/bash", "-c", "ulimit -n 50 && exec" + held + " && exec \"$0\" --selftest",
                           fakes::built_program("torvane-launcher")});
    const std::string out = p.read_all_stdout(120s);
    const std::string err = p.read_all_stderr(10s);
    EXPECT_EQ(p.wait(10s), 0) << err;
    EXPECT_NE(out.find("== SELFTEST OK =="), std::string::npos) << out;
    EXPECT_EQ(pack.file_requests(), 40u);
}

// A copy of `module` whose build-id differs in one byte: the same code and version, another build.
std::string with_other_build_id(std::string module) {
    // The note's header: name size 4, id size 20 (sha1), type NT_GNU_BUILD_ID, then "GNU\0".
    const std::string header("\x04\0\0\0\x14\0\0\0\x03\0\0\0GNU\0", 16);
    const size_t at = module.find(header);
    EXPECT_NE(at, std::string::npos) << "no build-id note in the module";
    if (at != std::string::npos) module[at + header.size()] ^= 0x5a;
    return module;
}

// What the dynamic loader of a run opened (LD_DEBUG=files), from the files it wrote in `dir`.
std::string loader_trace(const fs::path& dir) {
    std::string trace;
    for (const auto& e : fs::directory_iterator(dir)) trace += fakes::read_text(e.path());
    return trace;
}

// A copy of the launcher in a folder of its own (no display), with whatever module the case puts
// beside it or in the package's library folder above it: only the module beside it, of this very
// build, is opened; any other is refused before the loader maps it.
TEST(WindowModule, OnlyThisBuildsModuleBesideTheProgramIsOpened) {
    std::string zlib;  // a real shared object that is not a window module
    {
        std::string libs = ldd(fakes::built_program("torvane-launcher"));
        size_t at = libs.find("libz.so");
        size_t arrow = at == std::string::npos ? at : libs.find("=> ", at);
        if (arrow != std::string::npos) zlib = libs.substr(arrow + 3, libs.find(' ', arrow + 3) - arrow - 3);
    }
    const std::string window = fakes::read_text(fakes::built_program("libtorvane-window.so"));
    struct Case {
        const char* module;  // nullptr: none; "ELF:…": a library; else the file's text
        const char* where;   // "beside" the program, or "lib" (../lib/torvane-launcher/ from its folder)
        const char* error;
    } cases[] = {
        // The real one is opened; what stops the window is then the display.
        {"ELF:window", "beside", "erreur au lancement du launcher: impossible d'ouvrir l'affichage"},
        {nullptr, "beside", "erreur au lancement du launcher: module de la fenêtre introuvable (cherché : "},
        {"pas un module\n", "beside", "erreur au lancement du launcher: module de la fenêtre illisible : "},
        {"ELF:zlib", "beside", "erreur au lancement du launcher: module de la fenêtre d'une autre compilation : "},
        {"ELF:other-build", "beside",
         "erreur au lancement du launcher: module de la fenêtre d'une autre compilation : "},
        // Where a module was once looked for first (in a build tree: the source tree's lib/).
        {"ELF:window", "lib", "erreur au lancement du launcher: module de la fenêtre introuvable (cherché : "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.module ? c.module : "none") + " " + c.where);
        fakes::IsolatedHome home(fakes::refused_url());
        const fs::path trace = home.dir() / "loader";
        fs::create_directories(trace);
        home.env()
            .unset("DISPLAY")
            .unset("WAYLAND_DISPLAY")
            .set("LD_DEBUG", "files")
            .set("LD_DEBUG_OUTPUT", (trace / "ld").string());
        const fs::path dir = home.dir() / "bin";
        const fs::path module = std::string(c.where) == "lib" ? home.dir() / "lib" / "torvane-launcher" / "libtorvane-window.so"
                                                              : dir / "libtorvane-window.so";
        fs::create_directories(dir);
        fs::create_directories(module.parent_path());
        fs::copy_file(fakes::built_program("torvane-launcher"), dir / "torvane-launcher");
        const std::string kind = c.module != nullptr ? c.module : "";
        if (kind == "ELF:window") {
            fakes::write_text(module, window);
        } else if (kind == "ELF:other-build") {
            fakes::write_text(module, with_other_build_id(window));
        } else if (kind == "ELF:zlib") {
            if (zlib.empty()) continue;  // no zlib among the launcher's libraries here
            fs::copy_file(zlib, module);
        } else if (c.module != nullptr) {
            fakes::write_text(module, c.module);
        }
        fakes::ChildProcess launcher({(dir / "torvane-launcher").string()});
        std::string err = launcher.read_all_stderr(60s);
        EXPECT_EQ(launcher.wait(30s), 101) << err;
        EXPECT_TRUE(err.starts_with(c.error)) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
        const bool opened = std::string(c.error).ends_with("l'affichage");
        EXPECT_EQ(loader_trace(trace).find("file=" + module.string()) != std::string::npos, opened)
            << (opened ? "never opened" : "opened") << " by the loader";
        if (kind.empty() || std::string(c.where) == "lib") {
            EXPECT_NE(err.find("(cherché : " + (dir / "libtorvane-window.so").string() + ")"), std::string::npos) << err;
        }
    }
}

}  // namespace
}  // namespace torvane
