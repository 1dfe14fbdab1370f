// The self-check after one online run, with the version manifest's host refusing connections:
// it completes from the verified installation, and says so on its output and in the support log.
#include <gtest/gtest.h>

#include <string>

#include "fakes/child_process.h"
#include "fakes/fake_server.h"
#include "fakes/game_mirror.h"
#include "fakes/pack_mirror.h"
#include "fakes/test_env.h"

namespace torvane {
namespace {

TEST(Outage, TheSelfCheckGoesOnFromTheVerifiedInstallationAndSaysSo) {
    fakes::FakeServer server;
    fakes::GameMirror game(server, fakes::GameMirror::Options{.assets = 8});
    fakes::PackMirror pack(server);
    pack.add_sample_mods(3);
    fakes::IsolatedHome home(server.url());

    fakes::LauncherRun online = fakes::run_launcher();
    ASSERT_EQ(online.status, 0) << online.out << online.err;
    EXPECT_EQ(online.out.find("Hors ligne"), std::string::npos);

    home.env().set("TORVANE_MOJANG_META_URL", fakes::refused_url());
    fakes::LauncherRun offline = fakes::run_launcher();
    ASSERT_EQ(offline.status, 0) << offline.out << offline.err;
    EXPECT_NE(offline.out.find("] Hors ligne : installation vérifiée le "), std::string::npos) << offline.out;
    EXPECT_NE(offline.out.find("== SELFTEST OK =="), std::string::npos) << offline.out;
    const std::string log = fakes::read_text(home.log_file());
    EXPECT_NE(log.find("offline: 127.0.0.1 cannot be reached ("), std::string::npos) << log;

    // A file changed since: refused, naming it.
    fakes::write_text(home.data_root() / "game" / "mods" / "mod-001.jar", "changed");
    fakes::LauncherRun refused = fakes::run_launcher();
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("Démarrage hors ligne refusé : fichier modifié : mods/mod-001.jar"), std::string::npos)
        << refused.err;
}

}  // namespace
}  // namespace torvane
