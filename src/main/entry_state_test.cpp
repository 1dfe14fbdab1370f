/*
 * Runs the game-state and update queries against a local fake server and an isolated home, and
 * compares their answers with exact JSON texts. The fixture builds the state and calls the two
 * command bodies directly; the table test lays out jar, record and manifest afresh for each row
 * before asking both. A second test goes through CommandHandler, with a server handler that uses
 * the running entries during the fetch. The last one checks the record's JSON alone, with neither
 * server nor home.
 */
#include <gtest/gtest.h>

#include <future>

#include "core/paths.h"
#include "fakes/fake_server.h"
#include "fakes/pack_mirror.h"
#include "fakes/test_env.h"
#include "main/command_bodies.h"
#include "main/entry_state.h"

namespace torvane {
namespace {

// The command context needs a shell, but these tests look at answers alone, so events and windows
// are dropped.
class QuietShell : public Shell {
public:
    void emit(std::string_view, const Json&) override {}
    // Runs the task at once on the calling thread, since no event loop exists here to run it
    // later.
    void run_on_ui(std::function<void()> task) override { task(); }
    void open_window(const WindowSpec&, WindowWatch) override {}
    void close_window(const std::string&) override {}
};

// One isolated home, a pack server, and the two bodies called as the table would.
class EntryStateQueries : public ::testing::Test {
protected:
    EntryStateQueries() : home(server.url()), state(*HttpClient::create()), ctx{state, shell} {}
    // Handlers may touch the state: they have all returned before it goes.
    ~EntryStateQueries() override { server.stop(); }

    Result<Json> game_state(const std::string& id) {
        Json args = Json::object();
        args["id"] = id;
        return cmd_game_state(ctx, CommandArgs(args));
    }
    // The body ignores its arguments, so an empty object is enough.
    Result<Json> check_updates() { return cmd_check_updates(ctx, CommandArgs(Json::object())); }

    // The declaration order matters, because members are initialised in it: home takes the
    // server's address, and ctx is built from state and shell, so server comes first and ctx last.
    fakes::FakeServer server;
    fakes::IsolatedHome home;
    AppState state;
    QuietShell shell;
    CommandContext ctx;
};

// Answers are compared as whole texts, so the order of the keys counts as well as the values. In
// "numeric version" the recorded version is a number, which reads as no version at all: game_state
// then says not installed although the jar is there, and check_updates asks for an update.
TEST_F(EntryStateQueries, AnswerTable) {
    enum Jar { NoJar, JarFile, JarDir };
    struct Case {
        const char* name;
        Jar jar;
        const char* record;    // installed_pack.json, nullptr: none
        const char* manifest;  // nullptr: server unreachable
        const char* game_state;
        const char* check_updates;  // starting "!": rejected with a text beginning with the rest
    } cases[] = {
        {"fresh", NoJar, nullptr, R"({"name":"P","version":"1.3"})",
         R"({"installed":false,"needs_update":false,"running":false,"installed_version":null,"latest":"1.3","name":"P"})",
         R"({"installed":null,"latest":"1.3","name":"P","needs_update":true})"},
        {"current", JarFile, R"({"name":"P","version":"1.3"})", R"({"name":"P","version":"1.3"})",
         R"({"installed":true,"needs_update":false,"running":false,"installed_version":"1.3","latest":"1.3","name":"P"})",
         R"({"installed":"1.3","latest":"1.3","name":"P","needs_update":false})"},
        {"update available", JarFile, R"({"name":"P","version":"1.2"})", R"({"name":"P","version":"1.3"})",
         R"({"installed":true,"needs_update":true,"running":false,"installed_version":"1.2","latest":"1.3","name":"P"})",
         R"({"installed":"1.2","latest":"1.3","name":"P","needs_update":true})"},
        {"trailing space", JarFile, R"({"name":"P","version":"1.3"})", R"({"name":"P","version":"1.3 "})",
         R"({"installed":true,"needs_update":true,"running":false,"installed_version":"1.3","latest":"1.3 ","name":"P"})",
         R"({"installed":"1.3","latest":"1.3 ","name":"P","needs_update":true})"},
        {"network down", JarFile, R"({"name":"P","version":"1.3"})", nullptr,
         R"({"installed":true,"needs_update":false,"running":false,"installed_version":"1.3","latest":null,"name":null})",
         "!error sending request for url ("},
        {"jar missing", NoJar, R"({"name":"P","version":"1.2"})", R"({"name":"P","version":"1.3"})",
         R"({"installed":false,"needs_update":false,"running":false,"installed_version":"1.2","latest":"1.3","name":"P"})",
         R"({"installed":"1.2","latest":"1.3","name":"P","needs_update":true})"},
        {"numeric version", JarFile, R"({"name":"P","version":13})", R"({"name":"P","version":"13"})",
         R"({"installed":false,"needs_update":false,"running":false,"installed_version":null,"latest":"13","name":"P"})",
         R"({"installed":null,"latest":"13","name":"P","needs_update":true})"},
        {"jar is a directory", JarDir, R"({"name":"P","version":"1.3"})", R"({"name":"P","version":"1.3"})",
         R"({"installed":true,"needs_update":false,"running":false,"installed_version":"1.3","latest":"1.3","name":"P"})",
         R"({"installed":"1.3","latest":"1.3","name":"P","needs_update":false})"},
        {"manifest without name or version", JarFile, R"({"name":"P","version":"1.3"})", R"({"mods":[]})",
         R"({"installed":true,"needs_update":true,"running":false,"installed_version":"1.3","latest":"","name":""})",
         R"({"installed":"1.3","latest":"","name":"","needs_update":true})"},
        {"undecodable manifest", JarFile, R"({"name":"P","version":"1.3"})", R"({"version":1.3})",
         R"({"installed":true,"needs_update":false,"running":false,"installed_version":"1.3","latest":null,"name":null})",
         "!error decoding response body for url ("},
    };
    const fs::path root = home.data_root();
    // Saved before the loop because rows without a manifest overwrite the endpoint, and the next
    // row with one must get the server's address back.
    const std::string reachable = state.endpoints.content;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Wipes what the previous row left; otherwise its jar or record would still be found by a
        // row that has none.
        fs::remove_all(root);
        if (c.jar != NoJar) {
            fs::create_directories(client_jar_path(root).parent_path());
            if (c.jar == JarFile) {
                fakes::write_text(client_jar_path(root), "jar");
            } else {
                // Puts a directory at the jar's own path, which still counts as installed since
                // the lookup tests existence and not the kind of file.
                fs::create_directories(client_jar_path(root));
            }
        }
        if (c.record) {
            fs::create_directories(root);
            fakes::write_text(installed_pack_path(root), c.record);
        }
        // A row without a manifest must fail on the connection itself, so the endpoint changes
        // rather than the server's reply.
        state.endpoints.content = c.manifest ? reachable : fakes::refused_url();
        if (c.manifest) server.serve(fakes::PackMirror::MANIFEST_PATH, c.manifest);

        // The query has to succeed in each row, even with the server out of reach: a failed fetch
        // leaves latest and name null. No row starts an entry, so running stays false.
        auto entry = game_state("vexo");
        ASSERT_TRUE(entry);
        EXPECT_EQ(dump_compact(*entry), c.game_state);

        auto updates = check_updates();
        // The mark itself is skipped with + 1. The rest is compared as a prefix, because the
        // message goes on with an address that the table does not spell out.
        if (c.check_updates[0] == '!') {
            ASSERT_FALSE(updates) << dump_compact(*updates);
            EXPECT_TRUE(updates.error().message.starts_with(c.check_updates + 1)) << updates.error().message;
        } else {
            ASSERT_TRUE(updates) << updates.error().message;
            EXPECT_EQ(dump_compact(*updates), c.check_updates);
        }
    }
    // Both queries only read.
    EXPECT_FALSE(fs::exists(root / "game" / "mods"));
}

TEST_F(EntryStateQueries, RunningWhileBeingPreparedAndNoLockHeldAcrossTheFetch) {
    // The manifest handler touches the running entries: if game_state held their lock across
    // the request, this would never answer.
    server.route("GET", fakes::PackMirror::MANIFEST_PATH, [&](const httplib::Request&, httplib::Response& res) {
        // The result is ignored on purpose: the first request inserts the id, and a later one
        // finds it already there.
        state.running_entries->try_insert("quillo");
        res.set_content(R"({"name":"P","version":"1"})", "application/json");
    });
    ASSERT_TRUE(state.running_entries->try_insert("vexo"));

    CommandHandler handler(state, shell);
    // Calls through the handler's table as the page does, and turns the callback into a plain
    // return value.
    auto call = [&](const std::string& id) {
        std::promise<Result<Json>> answer;
        Json args = Json::object();
        args["id"] = id;
        EXPECT_TRUE(handler.handle("game_state", args, [&](Result<Json> r) { answer.set_value(std::move(r)); }));
        // Blocks until the callback has set the answer, whichever thread it runs on; this wait is
        // what would hang if the lock were held during the fetch.
        return answer.get_future().get();
    };
    auto vexo = call("vexo");
    ASSERT_TRUE(vexo);
    EXPECT_EQ((*vexo)["running"], true);
    // Another id with the same installation and pack: the answer must depend on the id asked for,
    // not on whether some entry is running.
    auto mirel = call("mirel");
    ASSERT_TRUE(mirel);
    EXPECT_EQ((*mirel)["running"], false);
    // Shows that the manifest handler did get the lock, so the calls above really covered the
    // contended case.
    EXPECT_TRUE(state.running_entries->contains("quillo"));

    // The running flag is looked up anew by each call, so removing the entry shows in the very
    // next answer.
    state.running_entries->remove("vexo");
    EXPECT_EQ((*call("vexo"))["running"], false);
}

// to_json tests whether a text is present, not what it holds: latest is set and stays a string,
// while the two texts left unset become null.
TEST(EntryState, NullTextsAndKeyOrder) {
    EntryState s;
    s.running = true;
    s.latest = "";
    EXPECT_EQ(dump_compact(s.to_json()),
              R"({"installed":false,"needs_update":false,"running":true,"installed_version":null,"latest":"","name":null})");
}

}  // namespace
}  // namespace torvane
