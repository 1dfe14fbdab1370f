/*
 * Plays apps from a published manifest to their exit event and checks the order of events, the
 * downloads made and the ids held. Most tests publish a manifest and archive on the fixture's
 * server, call app_play, and wait for "app-exited" before going on, because the watcher works in
 * the background and the id stays reserved until the app ends. The last two tests skip the
 * manifest: they write the record by hand and call launch_app alone.
 */
#include "appsync/app_launch.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "appsync/apps_test_fixture.h"

namespace torvane {
namespace {

using apps_test::AppsTest;
using apps_test::Event;
using fakes::ArchiveMember;
using fakes::read_text;
using fakes::write_text;
using namespace std::chrono_literals;

class AppPlayTest : public AppsTest {
protected:
    // Publishes Quillo as a tar.gz whose bin/run.sh sleeps `seconds`; returns the manifest URL.
    std::string publish_quillo(const std::string& version, int seconds = 0) {
        // Publishing again reuses the same two paths, so a new version replaces the old one under
        // an unchanged URL.
        server.serve("/dl/quillo.tar.gz",
                     fakes::make_tar_gz({ArchiveMember::file("bin/run.sh", fakes::sleeping_app_script(seconds))}),
                     "application/octet-stream");
        return publish_manifest("/apps/quillo.json", fakes::app_manifest("Quillo", version, "linux",
                                                                         server.url() + "/dl/quillo.tar.gz", "tar.gz",
                                                                         "bin/run.sh"));
    }

    // `first` is the number of events seen earlier, so with 5 seen and 8 now recorded the last 3
    // come back. It is clamped to the size, which makes a value past the end give an empty list.
    std::vector<Event> events_from(size_t first) const {
        auto all = events->events();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())), all.end()};
    }

    // One set and one record store serve all the calls of a test, as the launcher's would; each
    // test gets fresh ones with its fixture.
    std::shared_ptr<RunningEntries> running = std::make_shared<RunningEntries>();
    std::shared_ptr<StartRecords> records = std::make_shared<StartRecords>();
};

TEST_F(AppPlayTest, InstallsStartsWatchesAndStartsAgainWithoutDownload) {
    const std::string manifest = publish_quillo("1.0");
    ASSERT_TRUE(running->try_insert("vexo"));  // a game being played meanwhile
    auto pid = app_play(context(), running, "quillo", manifest, records);
    ASSERT_TRUE(pid) << pid.error().message;
    ASSERT_TRUE(events->wait_for("app-exited", "quillo"));
    // Checked right after the event, so the watcher has to remove the id before it announces the
    // exit.
    EXPECT_FALSE(running->contains("quillo"));
    EXPECT_TRUE(running->contains("vexo"));

    // Download progress, then one launch event, then the start with the answered pid, then the
    // end with its status.
    std::vector<std::string> order;
    // Download events are left out because their number depends on how the body arrives;
    // everything else must match exactly and in order.
    for (const Event& e : events->events()) {
        if (e.name == "progress" && e.payload["phase"] == "app") continue;
        order.push_back(e.name == "progress" ? dump_compact(e.payload) : e.name + " " + dump_compact(e.payload));
    }
    EXPECT_EQ(order, (std::vector<std::string>{
                         R"({"done":1,"label":"Lancement de Quillo…","phase":"launch","total":1})",
                         R"(app-started {"id":"quillo","pid":)" + std::to_string(*pid) + "}",
                         R"(app-exited {"id":"quillo","code":0,"signal":null,"cause":null,"message":null,"action":null})",
                     }));
    EXPECT_FALSE(progress("app").empty());
    // Started with no argument, in its app directory.
    const fs::path dir = apps_dir / "quillo";
    EXPECT_EQ(read_text(dir / "ran.txt"), dir.string() + "\n0\n");

    // Same version again: no download, only the launch event.
    const size_t before = events->events().size();
    auto again = app_play(context(), running, "quillo", manifest, records);
    ASSERT_TRUE(again) << again.error().message;
    // Waits for the second exit: the first is still in the list and would satisfy a plain wait_for
    // at once.
    ASSERT_TRUE(events->wait_for_count("app-exited", "quillo", 2));
    // The count covers the whole test, so 1 means that the second play downloaded nothing.
    EXPECT_EQ(server.count("/dl/quillo.tar.gz"), 1u);
    std::vector<std::string> phases;
    for (const Event& e : events_from(before)) {
        if (e.name == "progress") phases.push_back(e.payload["phase"]);
    }
    EXPECT_EQ(phases, std::vector<std::string>{"launch"});

    // A new version, or an executable deleted by hand, is installed again.
    fs::remove(dir / "bin/run.sh");
    // The record still says 1.0, but without its executable the app does not count as installed,
    // so the same version is downloaded again.
    ASSERT_TRUE(app_play(context(), running, "quillo", manifest, records));
    EXPECT_EQ(server.count("/dl/quillo.tar.gz"), 2u);
    // The third run must have ended before the next play, which would otherwise be refused because
    // the id is still held.
    ASSERT_TRUE(events->wait_for_count("app-exited", "quillo", 3));
    // Versions are compared as text: "1.0.0" is not "1.0", so this is a new version to install.
    const std::string newer = publish_quillo("1.0.0");
    ASSERT_TRUE(app_play(context(), running, "quillo", newer, records));
    EXPECT_EQ(server.count("/dl/quillo.tar.gz"), 3u);
    EXPECT_EQ(installed_app_version(apps_dir, "quillo"), "1.0.0");
}

// Holds a download until opened (or until the test ends).
struct Gate {
    // Declared before `opened`, which is initialised from it. The future is shared so that the
    // request handler can hold a copy of its own.
    std::promise<void> open_promise;
    std::shared_future<void> opened = open_promise.get_future().share();
    bool is_open = false;
    // set_value throws when called a second time; the flag lets the destructor call open() again
    // after the test already has.
    void open() {
        if (!is_open) open_promise.set_value();
        is_open = true;
    }
    ~Gate() { open(); }
};

TEST_F(AppPlayTest, SecondPlayWhileTheFirstDownloadsIsRefused) {
    Gate gate;
    const std::string body = fakes::make_tar_gz({ArchiveMember::file("bin/run.sh", fakes::sleeping_app_script(0))});
    server.route("GET", "/dl/gated", [opened = gate.opened, body](const httplib::Request&, httplib::Response& res) {
        // The wait is bounded, so a gate left closed delays the response by 30 seconds at most.
        opened.wait_for(30s);
        res.set_content(body, "application/octet-stream");
    });
    const std::string manifest = publish_manifest(
        "/apps/quillo.json",
        fakes::app_manifest("Quillo", "1.0", "linux", server.url() + "/dl/gated", "tar.gz", "bin/run.sh"));

    auto first = std::async(std::launch::async, [&] { return app_play(context(), running, "quillo", manifest, records); });
    // Polls for up to 10 seconds (2000 times 5 ms) until the request arrives. From then on the
    // first play is known to hold the id and to be inside its download.
    for (int i = 0; i < 2000 && server.count("/dl/gated") == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(server.count("/dl/gated"), 1u);

    auto second = app_play(context(), running, "quillo", manifest, records);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "Cette application est déjà ouverte.");
    // "Running" already covers the download: the id is reserved although no process exists yet.
    EXPECT_TRUE(query_app_state(context(), *running, "quillo", manifest).running);

    gate.open();
    auto pid = first.get();
    ASSERT_TRUE(pid) << pid.error().message;
    EXPECT_EQ(server.count("/dl/gated"), 1u);
    EXPECT_TRUE(events->wait_for("app-exited", "quillo"));
}

TEST_F(AppPlayTest, EveryFailureReleasesTheId) {
    const std::string manifest = publish_quillo("1.0");
    // Version 1.0 is installed first, so the failures of "quillo" below happen with a working
    // version on disk.
    ASSERT_TRUE(install_app(context(), "quillo", *fetch_app_manifest(client, manifest, "quillo", context().manifest_trust())));
    server.serve("/dl/noexec", fakes::make_zip({ArchiveMember::file("readme", "r")}), "application/octet-stream");
    const std::string noexec = publish_manifest(
        "/apps/noexec.json", fakes::app_manifest("Quillo", "1.0", "linux", server.url() + "/dl/noexec", "zip", "app"));
    const std::string mac_only = publish_manifest(
        "/apps/mac.json", fakes::app_manifest("Quillo", "2.0", "macos", server.url() + "/dl/x", std::nullopt, "app"));

    struct Case {
        std::string id;
        std::string manifest;
        std::string message;  // a prefix of the failure's text
    };
    // The cases fail at successive stages: the id check, the manifest fetch, the installation, and
    // finally the launch. The empty address and the 404 do not fall back to the installed 1.0.
    // "noexec" installs without error and fails only when launch_app looks for its file.
    const Case cases[] = {
        {"", manifest, invalid_app_id_error("").message},
        {"..", manifest, invalid_app_id_error("..").message},
        {"a/b", manifest, invalid_app_id_error("a/b").message},
        {"quillo", "", "error sending request for url (): "},  // the page sends an empty address for an entry without manifest
        {"quillo", server.url() + "/apps/missing.json", "HTTP status client error (404"},
        {"quillo", mac_only, "Quillo n'est pas disponible pour cet OS (linux)."},
        {"noexec", noexec, "Exécutable introuvable : " + (apps_dir / "noexec" / "app").string()},
    };
    for (const Case& c : cases) {
        auto result = app_play(context(), running, c.id, c.manifest, records);
        ASSERT_FALSE(result) << c.id << " " << c.manifest;
        // A prefix is enough, as the HTTP errors go on with text that is not fixed here.
        EXPECT_TRUE(result.error().message.starts_with(c.message)) << result.error().message;
        EXPECT_FALSE(running->contains(c.id)) << c.id;
    }
    // The id "a/b" was refused before any directory was made from its first part.
    EXPECT_FALSE(fs::exists(apps_dir / "a"));
    EXPECT_TRUE(events->named("app-started").empty());

    // "quillo" stayed installed through its failures: the manifest is still required to start.
    EXPECT_EQ(installed_app_version(apps_dir, "quillo"), "1.0");
    EXPECT_TRUE(events->named("app-started").empty());
}

// The manifest's host out of reach (refused, 503): an installed app starts as it is; one that is
// not installed cannot.
TEST_F(AppPlayTest, AnInstalledAppStartsWhileItsManifestHostIsDown) {
    const std::string manifest = publish_quillo("1.0");
    server.serve("/apps/busy.json", "busy", "text/plain", 503);
    // The two ways of being out of reach: a connection that is refused, and a server that answers
    // 503.
    for (const std::string& down : {fakes::refused_url() + "/apps/quillo.json", server.url() + "/apps/busy.json"}) {
        SCOPED_TRACE(down);
        // The second round must start uninstalled too; the app left by the first would otherwise
        // let the refused call succeed.
        fs::remove_all(apps_dir);
        auto refused = app_play(context(), running, "quillo", down, records);
        ASSERT_FALSE(refused);
        EXPECT_FALSE(running->contains("quillo"));

        // Installs through the address that works; only the play below uses the one that is down.
        ASSERT_TRUE(install_app(context(), "quillo", *fetch_app_manifest(client, manifest, "quillo", context().manifest_trust())));
        const size_t first = events->events().size();
        auto pid = app_play(context(), running, "quillo", down, records);
        ASSERT_TRUE(pid) << pid.error().chain();
        ASSERT_TRUE(events->wait_for("app-exited", "quillo"));
        // The label has the id "quillo" and not the name "Quillo", which only the manifest knows.
        // It is also the first event, so no download came before it.
        EXPECT_EQ(events_from(first).front().payload["label"], "Lancement de quillo…");
    }
}

// Each step supplies what the one before lacked: a record, then its exec, then the file itself,
// which is still not executable. The order decides which message is reached.
TEST_F(AppPlayTest, LaunchTexts) {
    const fs::path dir = apps_dir / "quillo";
    EXPECT_EQ(launch_app(context(), "quillo").error().message, "L'application n'est pas installée.");

    write_text(dir / "installed.json", R"({"version":"1.0"})");
    EXPECT_EQ(launch_app(context(), "quillo").error().message, "missing field \"exec\"");

    write_text(dir / "installed.json", R"({"version":"1.0","exec":"app"})");
    EXPECT_EQ(launch_app(context(), "quillo").error().message, "Exécutable introuvable : " + (dir / "app").string());

    write_text(dir / "app", "not runnable");  // 0644
    auto denied = launch_app(context(), "quillo");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message, "échec du lancement : Permission denied (os error 13)");

    write_text(dir / "installed.json", R"({"version":"1.0","exec":"../quillo/app"})");
    EXPECT_FALSE(launch_app(context(), "quillo"));
}

// A bundle is opened through the system's "open -W" found on the search path, in the app
// directory; on a platform without bundles the same record names a plain executable.
TEST_F(AppPlayTest, BundleStartsThroughOpenAndWaits) {
    fakes::TempDir bin;
    const fs::path log = bin.path() / "open.log";
    write_text(bin.path() / "open", "#!/bin/sh\npwd > '" + log.string() + "'\necho \"$@\" >> '" + log.string() + "'\n");
    fs::permissions(bin.path() / "open", fs::perms(0755));
    fakes::ScopedEnv env;
    // Put in front so that this "open" is found first; the rest of the search path stays
    // available.
    env.set("PATH", bin.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));

    const fs::path dir = apps_dir / "quillo";
    // Directories are enough, since launch_app only checks that the bundle exists before passing
    // it to "open".
    fs::create_directories(dir / "Quillo.app" / "Contents" / "MacOS");
    write_text(dir / "installed.json", R"({"version":"1.0","exec":"Quillo.app"})");

    auto process = launch_app(context(Platform::macos()), "quillo");
    ASSERT_TRUE(process) << process.error().message;
    // The log is complete only once the script has ended, so it is read after the wait.
    auto status = process->process.wait();
    ASSERT_TRUE(status && status->success());
    EXPECT_EQ(read_text(log), dir.string() + "\n-W " + (dir / "Quillo.app").string() + "\n");

    // Without bundle support the directory itself is the program to run, which the system refuses;
    // only the beginning of the message is fixed.
    auto direct = launch_app(context(Platform::linux()), "quillo");
    ASSERT_FALSE(direct);
    EXPECT_TRUE(direct.error().message.starts_with("échec du lancement : ")) << direct.error().message;
}

}  // namespace
}  // namespace torvane
