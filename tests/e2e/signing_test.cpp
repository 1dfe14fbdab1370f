// A launcher that trusts a key (made at run time, through TORVANE_TRUSTED_KEYS): the self-check
// names the key that verified the pack manifest, and refuses a spoiled or replayed one before
// anything in the game directory changes.
#include <gtest/gtest.h>

#include <map>

#include "core/paths.h"
#include "fakes/child_process.h"
#include "fakes/fake_server.h"
#include "fakes/game_mirror.h"
#include "fakes/pack_mirror.h"
#include "fakes/signing.h"
#include "fakes/test_env.h"
#include "main/app_info.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

// Every file under `dir` with its content.
std::map<std::string, std::string> tree(const fs::path& dir) {
    // Keys are paths relative to dir, so two snapshots compare directly and a new, missing or
    // changed file makes them differ. A directory that cannot be opened gives an empty map instead
    // of an exception, and an error midway ends the walk. Directories themselves leave no entry.
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file()) out[it->path().lexically_relative(dir).string()] = fakes::read_text(it->path());
    }
    return out;
}

TEST(SignedPack, SelftestNamesTheKeyAndRefusesBeforeTouchingTheGame) {
    fakes::FakeServer server;
    fakes::GameMirror game(server);
    fakes::PackMirror pack(server, "Torvane", "1.0");
    // Only key is listed as trusted; stranger makes signatures the launcher has no key for.
    fakes::SigningKey key, stranger;
    fakes::TrustedKeysFile keys({{&key, "active"}});
    fakes::IsolatedHome home(server.url());
    const std::string manifest_url = server.url() + fakes::PackMirror::MANIFEST_PATH;

    // Sequence 7 is the baseline: once this run has verified it, a lower one counts as a step back
    // in the last case.
    pack.add("mods/a.jar", "A").add("mods/b.jar", "B").sign_with(key, 7);
    auto first = fakes::run_launcher({"--selftest"}, 120s);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find("  [0/1] Récupération du manifeste…\nOK signature: Manifeste du pack · clé " + key.key_id() +
                             " · séquence 7\n"),
              std::string::npos)
        << first.out;
    const std::string log = fakes::read_text(home.log_file());
    EXPECT_NE(log.find("start torvane-launcher --selftest " + std::string(PRODUCT_VERSION_LABEL) + " ("), std::string::npos) << log;
    EXPECT_NE(log.find("signature ok: Manifeste du pack " + manifest_url + " signed by key " + key.key_id() + ", sequence 7"),
              std::string::npos)
        << log;

    // Taken after the successful run, so each refusal below is compared with an installed pack,
    // not an empty home.
    const fs::path game_dir = torvane::game_dir(home.data_root());
    const auto files_before = tree(game_dir);
    const std::string record_before = fakes::read_text(installed_pack_path(home.data_root()));
    using SF = fakes::SignatureFault;
    struct Case {
        const char* what;
        std::function<void()> publish;
        std::string reason;
    } cases[] = {
        {"missing signature", [&] { pack.set_signature_fault(SF::Missing); },
         "signature absente (" + manifest_url + ".minisig : HTTP 404)"},
        {"another key", [&] { pack.sign_with(stranger, 8); }, "signé par une clé inconnue (" + stranger.key_id() + ")"},
        {"older sequence", [&] { pack.set_sequence(6); },
         "séquence 6 plus ancienne que la séquence 7 déjà vérifiée (retour en arrière refusé) (clé " + key.key_id() + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A replaced pack: a new jar, one removed, a new version.
        pack.sign_with(key, 8);
        pack.set_signature_fault(SF::None).set_version("2.0").remove("mods/a.jar").add("mods/c.jar", "C");
        // Runs last because it spoils what was just published as valid: the third case turns
        // sequence 8 into 6, below the verified 7, while the first keeps 8 and drops only the
        // signature.
        c.publish();
        // Drops the requests of earlier runs, so the zero file requests expected below speak of
        // this run alone.
        server.clear_log();
        auto run = fakes::run_launcher({"--selftest"}, 120s);
        EXPECT_EQ(run.status, 1);
        // Equality, not a search: the refusal must be the whole of stderr.
        EXPECT_EQ(run.err, "ERREUR MODSYNC: Manifeste du pack refusé : " + c.reason + " (" + manifest_url + ")\n");
        EXPECT_EQ(run.out.find("OK signature"), std::string::npos);
        EXPECT_EQ(pack.file_requests(), 0u);
        EXPECT_EQ(tree(game_dir), files_before);
        EXPECT_EQ(fakes::read_text(installed_pack_path(home.data_root())), record_before);
        // Back to the first run's content, so that the next case again swaps a.jar for c.jar;
        // signature and sequence are reset at the top of the loop.
        pack.set_version("1.0").remove("mods/c.jar").add("mods/a.jar", "A").add("mods/b.jar", "B");
    }
}

}  // namespace
}  // namespace torvane
