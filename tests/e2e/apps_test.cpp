/*
 * Drives the built torvane-stdio program as a child process, with a fake server for the manifests
 * and downloads and a separate home directory. Commands are answered through `call`, while
 * progress, start and exit arrive as event lines picked out by `wait_for`. The first test decides
 * itself when the app ends, by writing a file into the app's directory; the second uses scripts
 * that end on their own. The pid in each successful answer is handed to `KillOnExit` before the
 * app's events are checked.
 */
#include <gtest/gtest.h>

#include "core/paths.h"
#include "fakes/app_mirror.h"
#include "fakes/child_process.h"
#include "fakes/fake_server.h"
#include "fakes/test_env.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using fakes::ArchiveMember;

// Lines without an "event", such as answers, fall back to "" and do not match. `contains` must
// come before the indexing: `line` is const, so looking up a missing member could not create it.
bool is_event(const Json& line, const std::string& name, const std::string& id) {
    return line.value("event", "") == name && line.contains("payload") && line["payload"].value("id", "") == id;
}

// A companion app through the headless launcher: state, install and start, the running state
// while it runs, its exit, and a second start without download.
TEST(StdioApps, InstallStartWatchAndStartAgain) {
    fakes::FakeServer server;
    server.serve("/dl/quillo.zip", fakes::make_zip({ArchiveMember::file("Quillo/quillo", fakes::waiting_app_script())}),
                 "application/octet-stream");
    server.serve("/apps/quillo.json", dump_compact(fakes::app_manifest("Quillo", "2.1", "linux",
                                                                       server.url() + "/dl/quillo.zip", "zip",
                                                                       "Quillo/quillo")));
    fakes::IsolatedHome home(server.url());
    const fs::path app_dir = home.data_root() / "apps" / "quillo";
    fakes::KillOnExit apps;
    fakes::StdioLauncher launcher(fakes::built_program("torvane-stdio"));
    Json args = Json::object();
    args["id"] = "quillo";
    args["manifest"] = server.url() + "/apps/quillo.json";
    // Compares the state as text, so a field added, missing or in another order fails the test as
    // well as a wrong value.
    auto state = [&] { return dump_compact(launcher.call("app_state", args)["value"]); };

    // Before the install, the name and the latest version can already be given because the
    // manifest is served; nothing is on disk, so the installed version is null.
    EXPECT_EQ(state(),
              R"({"installed":false,"needs_update":false,"running":false,"installed_version":null,"latest":"2.1","name":"Quillo"})");

    Json answer = launcher.call("app_play", args);
    ASSERT_TRUE(answer["ok"]) << dump_compact(answer);
    const uint32_t pid = answer["value"].get<uint32_t>();
    apps.add(static_cast<pid_t>(pid));
    size_t app_progress = 0;
    std::vector<std::string> launch_events;
    for (const Json& p : launcher.events("progress")) {
        if (p.value("phase", "") == "app") ++app_progress;
        if (p.value("phase", "") == "launch") launch_events.push_back(dump_compact(p));
    }
    // The app phase has just a lower bound, whereas the launch phase must be exactly one event
    // with this label.
    EXPECT_GE(app_progress, 3u);
    EXPECT_EQ(launch_events,
              std::vector<std::string>{R"({"done":1,"label":"Lancement de Quillo…","phase":"launch","total":1})"});
    Json started = launcher.wait_for([](const Json& l) { return is_event(l, "app-started", "quillo"); });
    // The event and the answer to `app_play` must name the same process.
    EXPECT_EQ(started["payload"]["pid"], pid);

    EXPECT_EQ(state(),
              R"({"installed":true,"needs_update":false,"running":true,"installed_version":"2.1","latest":"2.1","name":"Quillo"})");
    // A second start is refused while the app runs, which is why the test stops it before playing
    // again.
    EXPECT_EQ(launcher.call("app_play", args)["error"], "Cette application est déjà ouverte.");

    // The app keeps running until this file appears. It is removed again before the second start,
    // which would otherwise find it there.
    fakes::write_text(app_dir / "stop", "");
    launcher.wait_for([](const Json& l) { return is_event(l, "app-exited", "quillo"); });
    EXPECT_EQ(fakes::read_text(app_dir / "ran.txt"), app_dir.string() + "\n");
    EXPECT_EQ(
        state(),
        R"({"installed":true,"needs_update":false,"running":false,"installed_version":"2.1","latest":"2.1","name":"Quillo"})");

    // The same version again: no download, only the launch event.
    fs::remove(app_dir / "stop");
    // `lines()` still holds the output of the first run, so the position is noted and the phases
    // below are collected from there on.
    const size_t seen = launcher.lines().size();
    Json again = launcher.call("app_play", args);
    ASSERT_TRUE(again["ok"]) << dump_compact(again);
    apps.add(static_cast<pid_t>(again["value"].get<uint32_t>()));
    // The count covers the whole test: the one download belongs to the install, and the second
    // start used what was on disk.
    EXPECT_EQ(server.count("/dl/quillo.zip"), 1u);
    std::vector<std::string> phases;
    for (size_t i = seen; i < launcher.lines().size(); ++i) {
        const Json& l = launcher.lines()[i];
        if (l.value("event", "") == "progress") phases.push_back(l["payload"].value("phase", ""));
    }
    EXPECT_EQ(phases, std::vector<std::string>{"launch"});
    fakes::write_text(app_dir / "stop", "");
    // wait_for never returns a line twice: this is the second exit.
    launcher.wait_for([](const Json& l) { return is_event(l, "app-exited", "quillo"); });
}

// An app that ends with an error status, and one killed by a signal: app-exited says how.
TEST(StdioApps, TheEndOfAnAppTellsItsStatusOrSignal) {
    // `id` does triple duty as the app's id, its displayed name and the last part of its
    // addresses, so it must be unique among the cases.
    struct Case {
        std::string id, script, exited;
    };
    // The code and the signal exclude each other: `exit 7` gives code 7 and a null signal, while a
    // script that kills itself (`$$` is its own pid) gives a null code and signal 9.
    const Case cases[] = {
        {"failing", "exit 7", R"({"id":"failing","code":7,"signal":null,"cause":null,"message":null,"action":null})"},
        {"killed", "kill -KILL $$", R"({"id":"killed","code":null,"signal":9,"cause":null,"message":null,"action":null})"},
        // Its output is kept and read by the crash rules too.
        {"diskfull", "echo 'java.io.IOException: No space left on device' >&2; exit 1",
         R"({"id":"diskfull","code":1,"signal":null,"cause":"disk_full",)"
         R"("message":"Le disque est plein : libère de la place puis relance le jeu.","action":null})"},
    };
    fakes::FakeServer server;
    for (const Case& c : cases) {
        // Served as a bare script with no archive type in the manifest, unlike the zip of the
        // first test.
        server.serve("/dl/" + c.id, "#!/bin/sh\n" + c.script + "\n", "application/octet-stream");
        server.serve("/apps/" + c.id + ".json", dump_compact(fakes::app_manifest(c.id, "1", "linux", server.url() + "/dl/" + c.id,
                                                                                 std::nullopt, "run")));
    }
    fakes::IsolatedHome home(server.url());
    fakes::KillOnExit apps;
    fakes::StdioLauncher launcher(fakes::built_program("torvane-stdio"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        Json answer = launcher.call("app_play", Json{{"id", c.id}, {"manifest", server.url() + "/apps/" + c.id + ".json"}});
        ASSERT_EQ(answer["ok"], true) << dump_compact(answer);
        apps.add(answer["value"].get<pid_t>());
        launcher.wait_for([&](const Json& l) { return is_event(l, "app-started", c.id); }, 30s);
        Json exited = launcher.wait_for([&](const Json& l) { return is_event(l, "app-exited", c.id); }, 30s);
        // The whole payload is compared, so the fields expected to be null are checked too.
        EXPECT_EQ(dump_compact(exited["payload"]), c.exited);
    }
}

}  // namespace
}  // namespace torvane
