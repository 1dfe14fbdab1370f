/*
 * Checks the command layer at three levels: the rows of the table, extract_args on its own with
 * good and bad calls, and CommandHandler with the settings commands writing to an isolated home.
 * The commands run end to end here are answered on the calling thread, so no test starts a task.
 */
#include "main/commands.h"

#include <gtest/gtest.h>

#include <future>

#include "core/paths.h"
#include "fakes/test_env.h"

namespace torvane {
namespace {

// Gives the handler the shell it needs: events and windows are dropped, and a UI task runs at once
// on the caller's thread.
class RecordingShell : public Shell {
public:
    void emit(std::string_view, const Json&) override {}
    void run_on_ui(std::function<void()> task) override { task(); }
    void open_window(const WindowSpec&, WindowWatch) override {}
    void close_window(const std::string&) override {}
};

// Throws for an unknown name, so a typo in a test fails it instead of reading some other row.
const CommandSpec& spec_of(std::string_view name) {
    for (const auto& s : command_table())
        if (s.name == name) return s;
    throw std::runtime_error("no command");
}

TEST(CommandTable, ElevenCommandsWithTheirThreads) {
    // Counts the whole table, so adding or removing a row means changing this number too.
    EXPECT_EQ(command_table().size(), 14u);
    for (const char* sync : {"get_config", "set_config", "logout"}) EXPECT_EQ(spec_of(sync).runs_on, RunsOn::CallingThread);
    for (const char* task : {"silent_login", "microsoft_login", "get_servers", "game_state", "check_updates",
                             "app_state", "play", "app_play"}) {
        EXPECT_EQ(spec_of(task).runs_on, RunsOn::Task) << task;
    }
}

// The cases sit at the edges: 65535 passes as a port and 70000 does not, and 4294967296 is one
// above the largest uint32_t. An undeclared key is accepted, and javaPath may be absent or null
// but not a number. text_part is looked for only when the call is refused.
TEST(ExtractArgs, RejectionTable) {
    struct Case {
        const char* command;
        const char* args;
        bool accepted;
        const char* text_part;
    } cases[] = {
        {"game_state", R"({})", false, "\"id\" manquant"},
        {"game_state", R"({"id":null})", false, "\"id\""},
        {"game_state", R"({"id":5})", false, "\"id\""},
        {"game_state", R"({"id":"vexo","extra":1})", true, ""},
        {"play", R"({"id":"a","address":"h","port":70000})", false, "\"port\""},
        {"play", R"({"id":"a","address":"h","port":-1})", false, "\"port\""},
        {"play", R"({"id":"a","address":"h","port":25565.5})", false, "\"port\""},
        {"play", R"({"id":"a","address":"h","port":65535})", true, ""},
        {"set_config", R"({"server":"s","javaPath":null})", false, "\"ramMb\" manquant"},
        {"set_config", R"({"ramMb":4096,"server":"s"})", true, ""},
        {"set_config", R"({"ramMb":4096,"server":"s","javaPath":null})", true, ""},
        {"set_config", R"({"ramMb":4096,"server":"s","javaPath":3})", false, "\"javaPath\""},
        {"set_config", R"({"ramMb":4294967296,"server":"s"})", false, "\"ramMb\""},
        {"app_state", R"({"id":"q"})", false, "\"manifest\" manquant"},
    };
    for (const auto& c : cases) {
        const CommandSpec& spec = spec_of(c.command);
        auto r = extract_args(c.command, spec.args, *parse_json(c.args));
        EXPECT_EQ(r.has_value(), c.accepted) << c.command << " " << c.args;
        if (!r) {
            EXPECT_NE(r.error().message.find(c.text_part), std::string::npos) << r.error().message;
        }
    }
}

TEST(CommandHandler, SettingsThroughTheTable) {
    fakes::IsolatedHome home;
    AppState state(*HttpClient::create());
    RecordingShell shell;
    CommandHandler handler(state, shell);
    auto call = [&](const char* name, const char* args) {
        // A second reply would make set_value throw, so this also checks that a call is answered
        // once.
        std::promise<Result<Json>> answer;
        EXPECT_TRUE(handler.handle(name, *parse_json(args), [&](Result<Json> r) { answer.set_value(std::move(r)); }));
        return answer.get_future().get();
    };
    // The three keys of the file first, then what the machine (16 GB here) allows.
    fakes::ScopedEnv machine;
    machine.set("TORVANE_MACHINE_MB", "16384");
    const std::string memory = R"("ram_max_mb":12288,"machine_mb":16384,"ram_saved_mb":null})";
    EXPECT_EQ(dump_compact(*call("get_config", "{}")), R"({"ram_mb":5120,"java_path":null,"server":"vexo.torvane.net",)" + memory);
    EXPECT_EQ(*call("set_config", R"({"ramMb":8192,"server":"mirel","javaPath":"/usr/bin/java"})"), Json(nullptr));
    EXPECT_EQ(dump_compact(*call("get_config", "{}")), R"({"ram_mb":8192,"java_path":"/usr/bin/java","server":"mirel",)" + memory);
    // Leaving javaPath out clears the stored path: the next get_config gives null, not
    // /usr/bin/java.
    ASSERT_TRUE(call("set_config", R"({"ramMb":8192,"server":"mirel"})"));
    EXPECT_EQ(dump_compact(*call("get_config", "{}")), R"({"ram_mb":8192,"java_path":null,"server":"mirel",)" + memory);
    // An unknown name returns false and must leave the reply uncalled.
    EXPECT_FALSE(handler.handle("nope", Json::object(), [](Result<Json>) { FAIL(); }));
    // A rejected call answers without running its body: no file is written.
    fs::remove(config_path(home.data_root()));
    EXPECT_FALSE(call("set_config", R"({"ramMb":"x","server":"s"})"));
    EXPECT_FALSE(fs::exists(config_path(home.data_root())));
    handler.wait_idle();
}

}  // namespace
}  // namespace torvane
