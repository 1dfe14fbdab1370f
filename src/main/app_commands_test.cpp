/*
 * Runs cmd_app_state through a table of situations and compares its JSON answer as text. A local
 * server publishes one manifest, and each case sets up its own home with or without an install
 * record and an executable, then builds the state and context the command needs. The cases differ
 * in what is on disk, whether the manifest can be fetched and whether the app is marked as
 * running.
 */
#include <gtest/gtest.h>

#include "core/paths.h"
#include "fakes/app_mirror.h"
#include "fakes/fake_server.h"
#include "fakes/test_env.h"
#include "main/command_bodies.h"

namespace torvane {
namespace {

// A shell without windows: events are dropped and UI tasks run at once on the calling thread, so
// no event loop is needed.
class SilentShell : public Shell {
public:
    void emit(std::string_view, const Json&) override {}
    void run_on_ui(std::function<void()> task) override { task(); }
    void open_window(const WindowSpec&, WindowWatch) override {}
    void close_window(const std::string&) override {}
};

// The entry state of an app from its install record and the published manifest.
TEST(AppStateCommand, StateTable) {
    fakes::FakeServer server;
    server.serve("/apps/quillo.json",
                 dump_compact(fakes::app_manifest("Quillo", "1.2", "linux", server.url() + "/dl", "zip", "app")));
    const std::string published = server.url() + "/apps/quillo.json";
    // Nothing is served under this path, so the manifest can't be fetched.
    const std::string unreachable = server.url() + "/apps/missing.json";

    struct Case {
        const char* label;
        const char* record;  // nullptr: none
        bool exec_present;
        std::string manifest;
        bool running;
        const char* expected;
    };
    // An install record counts only while its executable exists: "exec deleted" has a record but
    // reports not installed. In "unreachable" the latest version is null, so no update is claimed,
    // and the command still answers without an error.
    const Case cases[] = {
        {"fresh", nullptr, false, published, false,
         R"({"installed":false,"needs_update":false,"running":false,"installed_version":null,"latest":"1.2","name":"Quillo"})"},
        {"same", R"({"version":"1.2","exec":"app"})", true, published, false,
         R"({"installed":true,"needs_update":false,"running":false,"installed_version":"1.2","latest":"1.2","name":"Quillo"})"},
        {"text differs", R"({"version":"1.2.0","exec":"app"})", true, published, true,
         R"({"installed":true,"needs_update":true,"running":true,"installed_version":"1.2.0","latest":"1.2","name":"Quillo"})"},
        {"exec deleted", R"({"version":"1.2.0","exec":"app"})", false, published, false,
         R"({"installed":false,"needs_update":false,"running":false,"installed_version":null,"latest":"1.2","name":"Quillo"})"},
        {"unreachable", R"({"version":"1.0","exec":"app"})", true, unreachable, false,
         R"({"installed":true,"needs_update":false,"running":false,"installed_version":"1.0","latest":null,"name":null})"},
        {"no manifest", nullptr, false, "", false,
         R"({"installed":false,"needs_update":false,"running":false,"installed_version":null,"latest":null,"name":null})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Made anew for each case and before data_root() is asked, so files of one case don't show
        // up in the next.
        fakes::IsolatedHome home(server.url());
        const fs::path dir = apps_dir(data_root()) / "quillo";
        if (c.record) fakes::write_text(dir / "installed.json", c.record);
        // The content does not matter to the expected answers, only that the file named by "exec"
        // in the record is there.
        if (c.exec_present) fakes::write_text(dir / "app", "x");
        AppState state(*HttpClient::create());
        if (c.running) {
            // The app is marked under the same id that the command is asked about; no process is
            // started.
            ASSERT_TRUE(state.running_entries->try_insert("quillo"));
        }
        SilentShell shell;
        CommandContext ctx{state, shell};
        Json args = Json::object();
        args["id"] = "quillo";
        args["manifest"] = c.manifest;
        auto answer = cmd_app_state(ctx, CommandArgs(args));
        ASSERT_TRUE(answer);
        // Comparing the text also fixes the order of the keys and that unknown values appear as
        // null instead of being left out.
        EXPECT_EQ(dump_compact(*answer), c.expected);
    }
}

}  // namespace
}  // namespace torvane
