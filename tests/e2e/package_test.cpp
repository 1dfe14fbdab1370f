// The Debian package built by `./dev package`, unpacked into a temporary root as a player's system
// would hold it: its file list, and its programs run from there against the fake services.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "fakes/child_process.h"
#include "fakes/fake_server.h"
#include "fakes/game_mirror.h"
#include "fakes/pack_mirror.h"
#include "fakes/test_env.h"
#include "main/app_info.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path package_file() {
    return fs::path(TORVANE_BUILD_DIR) / (std::string("torvane-launcher_") + PRODUCT_VERSION + "_amd64.deb");
}

// Every file (not directory) under `root`, relative to it.
std::set<std::string> files_under(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        // lexically: fs::relative would follow a link to where it points
        if (e.is_symlink() || !e.is_directory()) out.insert(e.path().lexically_relative(root).string());
    }
    return out;
}

class Package : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(package_file())) {
            // CI builds the package first and asks for it; elsewhere `./dev package` makes it.
            const char* required = std::getenv("TORVANE_REQUIRE_PACKAGE");
            if (required != nullptr && std::string(required) == "1") FAIL() << "no package at " << package_file();
            GTEST_SKIP() << "no package at " << package_file() << " (./dev package builds it)";
        }
        fakes::ChildProcess dpkg({"/usr/bin/dpkg", "-x", package_file().string(), root.path().string()});
        ASSERT_EQ(dpkg.wait(120s), 0) << dpkg.read_all_stderr(1s);
    }
    fakes::TempDir root;
};

TEST_F(Package, HoldsTheProgramsAndTheDesktopFilesOnly) {
    const std::string id = APPLICATION_ID;
    std::set<std::string> expected = {
        "usr/bin/torvane-launcher",  // a link to the program beside its module
        std::string("usr/") + LAUNCHER_INSTALLED,
        "usr/bin/torvane-stdio",
        std::string("usr/") + WINDOW_MODULE_INSTALLED,
        "usr/bin/torvane-publish",
        "usr/share/applications/" + id + ".desktop",
        "usr/share/metainfo/" + id + ".metainfo.xml",
        "usr/share/icons/hicolor/scalable/apps/" + id + ".svg",
        "usr/share/doc/torvane-launcher/copyright",
        "usr/share/doc/torvane-launcher/changelog.gz",
        "usr/share/man/man1/torvane-launcher.1.gz",
        "usr/share/man/man1/torvane-stdio.1.gz",
        "usr/share/man/man1/torvane-publish.1.gz",
    };
    for (int size : {16, 32, 48, 64, 128, 256, 512}) {
        std::string dir = std::to_string(size) + "x" + std::to_string(size);
        expected.insert("usr/share/icons/hicolor/" + dir + "/apps/" + id + ".png");
    }
    EXPECT_EQ(files_under(root.path()), expected);
    EXPECT_EQ(fs::canonical(root / "usr/bin/torvane-launcher"), fs::canonical(root / "usr" / LAUNCHER_INSTALLED));

    std::string desktop = fakes::read_text(root / ("usr/share/applications/" + id + ".desktop"));
    for (const std::string& line : std::vector<std::string>{"Name=Torvane Launcher", "Exec=torvane-launcher", "Icon=" + id,
                                                           "StartupWMClass=" + id}) {
        EXPECT_NE(desktop.find("\n" + line + "\n"), std::string::npos) << line;
    }
    std::string metainfo = fakes::read_text(root / ("usr/share/metainfo/" + id + ".metainfo.xml"));
    EXPECT_NE(metainfo.find("<id>" + id + "</id>"), std::string::npos);
    // This version's release carries its notes; a build naming no repository names no screenshot.
    auto release = metainfo.find(std::string("<release version=\"") + PRODUCT_VERSION + "\"");
    ASSERT_NE(release, std::string::npos);
    auto notes = metainfo.find("<description>", release);
    EXPECT_LT(notes, metainfo.find("</release>", release)) << metainfo;
    EXPECT_EQ(metainfo.find("<screenshot"), std::string::npos);

    // The cards draw their icons as emoji: the package brings a colour emoji font.
    fakes::ChildProcess control({"/usr/bin/dpkg-deb", "--field", package_file().string(), "Depends"});
    std::string depends = control.read_all_stdout(60s);
    EXPECT_EQ(control.wait(60s), 0);
    for (const char* name : {"ca-certificates", "fonts-noto-color-emoji"}) {
        EXPECT_NE(depends.find(name), std::string::npos) << depends;
    }
}

TEST_F(Package, UnpackedLauncherPassesItsSelfCheckAndTellsItsVersion) {
    fakes::FakeServer server;
    fakes::GameMirror game(server);
    fakes::PackMirror pack(server, "Torvane", "2.0.0");
    pack.add_sample_mods(3);
    fakes::IsolatedHome home(server.url());
    const std::string program = (root / "usr/bin/torvane-launcher").string();

    fakes::ChildProcess version({program, "--version"});
    EXPECT_EQ(version.read_all_stdout(60s), std::string("Torvane Launcher ") + PRODUCT_VERSION_LABEL + "\n");
    EXPECT_EQ(version.wait(60s), 0);

    // The window module is found from the installed program: without a display, what stops the
    // window is the display, not the module.
    {
        fakes::ScopedEnv no_display;
        no_display.unset("DISPLAY").unset("WAYLAND_DISPLAY");
        fakes::ChildProcess window({program});
        std::string err = window.read_all_stderr(60s);
        EXPECT_EQ(window.wait(30s), 101) << err;
        EXPECT_TRUE(err.starts_with("erreur au lancement du launcher: impossible d'ouvrir l'affichage")) << err;
    }

    fakes::ChildProcess selftest({program, "--selftest"});
    std::string out = selftest.read_all_stdout(180s);
    std::string err = selftest.read_all_stderr(10s);
    EXPECT_EQ(selftest.wait(10s), 0) << err;
    EXPECT_TRUE(out.ends_with("== SELFTEST OK ==\n")) << out << err;
    EXPECT_TRUE(fs::exists(home.data_root() / "installed_pack.json"));
}

TEST_F(Package, UnpackedPublishingToolRuns) {
    fakes::ChildProcess help({(root / "usr/bin/torvane-publish").string(), "--help"});
    EXPECT_TRUE(help.read_all_stdout(60s).starts_with("usage : torvane-publish"));
    EXPECT_EQ(help.wait(60s), 0) << help.read_all_stderr(1s);
}

}  // namespace
}  // namespace torvane
