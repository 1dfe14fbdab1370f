/*
 * Runs the window sign-in, the silent sign-in, logout and the stored record against a fake HTTP
 * server, with a scripted window in place of the real one. Because microsoft_login blocks its
 * thread, a test starts it with std::async, plays the user on its own thread through
 * RecordingShell, and then collects the result. The outcome is checked in four places: the answer,
 * "auth.json", the account slot and the requests the server received. The fixture is built anew
 * for each test, so no account or file carries over between tests.
 */
#include "auth/sign_in.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <future>

#include "auth/oauth.h"
#include "auth/stored.h"
#include "fakes/fake_server.h"
#include "fakes/microsoft_services.h"
#include "fakes/test_env.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using Route = fakes::MicrosoftServices::Route;
using Reply = fakes::MicrosoftServices::Reply;

// Stands in for the window shell: UI tasks run at once, one at a time; the test navigates the
// sign-in window from its own thread.
class RecordingShell : public Shell {
public:
    void emit(std::string_view, const Json&) override {}
    // Runs the task on the calling thread before returning, so a task must not wait for something
    // that needs m_ui from another thread.
    void run_on_ui(std::function<void()> task) override {
        std::lock_guard ui(m_ui);
        task();
    }
    void open_window(const WindowSpec& spec, WindowWatch watch) override {
        std::lock_guard ui(m_ui);
        std::lock_guard lock(m_mutex);
        m_log.push_back("open " + spec.label);
        m_spec = spec;
        m_watch = std::move(watch);
        m_open = true;
        // wait_open may already be sleeping on the test thread; the spec, the watchers and m_open
        // are all set under m_mutex before it wakes.
        m_changed.notify_all();
    }
    void close_window(const std::string& label) override {
        std::lock_guard ui(m_ui);
        std::lock_guard lock(m_mutex);
        // Returning before the log entry keeps "close ms-login" out of the log that the "closed by
        // hand" case expects.
        if (!m_open) return;  // closed by hand already
        m_log.push_back("close " + label);
        m_watch = {};
        m_open = false;
        m_changed.notify_all();
    }

    // Waits for the window, then offers it a navigation; what its watcher decided.
    bool navigate(const std::string& url) {
        // Works on a copy, with m_mutex released: a watcher that closes the window on this thread
        // would otherwise deadlock on that mutex and clear the very function being run.
        WindowWatch watch = wait_open();
        std::lock_guard ui(m_ui);
        // True lets the page load and false means the watcher stopped it. Without a navigation
        // watcher every page loads.
        return !watch.navigation || watch.navigation(url);
    }
    // The user closes the window: it is gone, then its opener hears of it.
    void close_by_hand() {
        WindowWatch watch = wait_open();
        std::lock_guard ui(m_ui);
        {
            // The inner block releases m_mutex before the callback. By then m_open is false, so a
            // close_window call made in response finds nothing to close and logs nothing.
            std::lock_guard lock(m_mutex);
            m_log.push_back("closed by hand");
            m_watch = {};
            m_open = false;
        }
        if (watch.closed_by_user) watch.closed_by_user();
    }
    // The window's page cannot load.
    void fail_load(const std::string& error) {
        // The window stays open after a failed load, so the sign-in still has to close it, and the
        // expected log holds both "open" and "close".
        WindowWatch watch = wait_open();
        std::lock_guard ui(m_ui);
        if (watch.load_failed) watch.load_failed(error);
    }
    // Drops the window's watchers without a word, as a window that vanished would.
    void lose_watchers() {
        // Waiting first matters: if the watchers were cleared before open_window ran, it would
        // store new ones. m_open stays true, so the later close is still logged.
        wait_open();
        std::lock_guard lock(m_mutex);
        m_watch = {};
    }
    std::vector<std::string> log() const {
        std::lock_guard lock(m_mutex);
        return m_log;
    }
    WindowSpec spec() const {
        std::lock_guard lock(m_mutex);
        return m_spec;
    }

private:
    // Stands for the UI thread: held during tasks, window calls and watcher callbacks. It is
    // recursive because a task or a watcher may open or close a window on the same thread. Where
    // both mutexes are held at once, this one is taken first; the reverse order could deadlock.
    std::recursive_mutex m_ui;
    // Guards the log, the spec, the watchers and m_open, which the sign-in thread and the test
    // thread both use.
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    WindowWatch wait_open() {
        std::unique_lock lock(m_mutex);
        // The predicate also covers a window that opened before this call. A timeout is recorded
        // as a failure but does not stop the test: the caller gets empty watchers, which is why
        // each callback is tested before it is called.
        if (!m_changed.wait_for(lock, 30s, [&] { return m_open; })) ADD_FAILURE() << "no window opened";
        return m_watch;
    }

    std::vector<std::string> m_log;
    WindowSpec m_spec;
    WindowWatch m_watch;
    bool m_open = false;
};

class SignIn : public testing::Test {
protected:
    SignIn() {
        // One server plays all four services, which works because their request paths differ.
        endpoints.ms_login = endpoints.xbl = endpoints.xsts = endpoints.mc_services = server.url();
        endpoints.client_id = "0123456789abcdef";
    }

    // Only root is copied. The client, endpoints and slot are references to the fixture's members,
    // so a context must not outlive the fixture.
    SignInContext ctx() { return SignInContext{client, endpoints, slot, root}; }
    std::string redirect() const { return server.url() + "/oauth20_desktop.srf"; }
    std::string auth_json() const { return fakes::read_text(auth_path(root)); }

    // A first interactive sign-in, leaving a record and a filled slot.
    Json sign_in_with_window(const std::string& code = "M.code") {
        // std::launch::async is required: a deferred call would start only at get(), while
        // navigate waits for a window that nobody has opened yet.
        auto login = std::async(std::launch::async, [&] { return microsoft_login(shell, ctx(), 30s); });
        EXPECT_FALSE(shell.navigate(redirect() + "?code=" + code));
        auto result = login.get();
        // A function that returns a value cannot use ASSERT_TRUE, so a failed sign-in is reported
        // here and the caller goes on with a null Json.
        EXPECT_TRUE(result) << result.error().message;
        return result ? *result : Json();
    }

    // Declaration order matters: root is built from dir and ms from server, and members are
    // destroyed in the reverse order.
    fakes::TempDir dir;
    fs::path root = dir / "TorvaneLauncher";
    fakes::FakeServer server;
    fakes::MicrosoftServices ms{server};
    HttpClient client = HttpClient::create().value();
    Endpoints endpoints = Endpoints::defaults();
    AccountSlot slot;
    RecordingShell shell;
};

TEST_F(SignIn, RecordIsCompactOwnerOnlyAndReplacesAnEarlierFile) {
    // The earlier file is made readable by everyone, so the mode check below shows that the new
    // file does not inherit its permissions.
    fakes::write_text(auth_path(root), "old");
    ::chmod(auth_path(root).c_str(), 0644);
    ASSERT_TRUE(save_stored(root, "M.R3_BAY.token", Account{"Stéve", "abc-1", "mc-token"}));
    EXPECT_EQ(auth_json(), R"({"refresh_token":"M.R3_BAY.token","name":"Stéve","uuid":"abc-1"})");
    struct stat st{};
    ASSERT_EQ(::stat(auth_path(root).c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission and set-id bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(root), {}), 2);  // auth.json and game/, no leftover

    // The data directories are created when missing.
    fs::path fresh = dir / "fresh";
    // Empty values are still written as members, since load_stored rejects a record in which one
    // is absent.
    ASSERT_TRUE(save_stored(fresh, "", Account{"A", "", "t"}));
    EXPECT_EQ(fakes::read_text(auth_path(fresh)), R"({"refresh_token":"","name":"A","uuid":""})");
    EXPECT_TRUE(fs::is_directory(game_dir(fresh)));
}

TEST_F(SignIn, LoadAcceptsOnlyAWholeRecordOfThreeStrings) {
    EXPECT_EQ(load_stored(root), std::nullopt);  // no file
    // An empty string is still a string, so the second case loads despite its empty token, extra
    // member and different order. A null, a number, a repeated member or text after the object
    // makes the whole record unusable.
    struct Case {
        std::string text;
        std::optional<Stored> expected;
    } cases[] = {
        {R"({"refresh_token":"r","name":"n","uuid":"u"})", Stored{"r", "n", "u"}},
        {" \n{\"uuid\":\"u\",\"extra\":[1],\"name\":\"n\",\"refresh_token\":\"\"}\n ", Stored{"", "n", "u"}},
        {"", std::nullopt},
        {"not json", std::nullopt},
        {R"({"refresh_token":"r","name":"n"})", std::nullopt},
        {R"({"refresh_token":"r","uuid":"u"})", std::nullopt},
        {R"({"name":"n","uuid":"u"})", std::nullopt},
        {R"({"refresh_token":null,"name":"n","uuid":"u"})", std::nullopt},
        {R"({"refresh_token":"r","name":"n","uuid":5})", std::nullopt},
        {R"({"refresh_token":"r","name":"n","uuid":"u"} x)", std::nullopt},
        {R"({"refresh_token":"r","name":"n","uuid":"u")", std::nullopt},
        {R"({"refresh_token":"r","refresh_token":"s","name":"n","uuid":"u"})", std::nullopt},
        {R"(["r","n","u"])", std::nullopt},
    };
    for (const Case& c : cases) {
        fakes::write_text(auth_path(root), c.text);
        EXPECT_EQ(load_stored(root), c.expected) << c.text;
    }
}

TEST_F(SignIn, WindowOpensOnTheAuthorizationPageAndACodeSignsIn) {
    auto login = std::async(std::launch::async, [&] { return microsoft_login(shell, ctx(), 30s); });
    // The Microsoft pages and a bare visit of the redirect page load; the redirect with a code does not.
    EXPECT_TRUE(shell.navigate(server.url() + "/oauth20_authorize.srf?client_id=x"));
    // The path alone does not end the sign-in; this visit has neither a code nor an error in its
    // query.
    EXPECT_TRUE(shell.navigate(redirect() + "?lc=1036"));
    EXPECT_FALSE(shell.navigate(redirect() + "?code=M.C5_BAY.2.U.x&lc=1036"));
    auto result = login.get();
    ASSERT_TRUE(result) << result.error().message;

    WindowSpec spec = shell.spec();
    EXPECT_EQ(spec.label, "ms-login");
    EXPECT_EQ(spec.title, "Connexion Microsoft");
    EXPECT_EQ(spec.width, 520);
    EXPECT_EQ(spec.height, 720);
    EXPECT_TRUE(spec.centred);
    EXPECT_EQ(spec.url, build_authorize_url(endpoints));
    EXPECT_EQ(shell.log(), (std::vector<std::string>{"open ms-login", "close ms-login"}));

    EXPECT_EQ(dump_compact(*result), R"({"name":"Steve","uuid":"8667ba71b85a4004af54457a9734eed7"})");
    // The '&' after the code shows that it was cut before "&lc=1036"; otherwise an encoded "%26lc"
    // would follow the x.
    EXPECT_NE(ms.requests(Route::Token).at(0).body.find("code=M.C5_BAY.2.U.x&"), std::string::npos);
    EXPECT_EQ(auth_json(), R"({"refresh_token":")" + ms.last_refresh_token() +
                               R"(","name":"Steve","uuid":"8667ba71b85a4004af54457a9734eed7"})");
    auto account = slot.get();
    ASSERT_TRUE(account);
    EXPECT_EQ(account->access_token, ms.minecraft_token());
    // The access token lives in the slot only.
    EXPECT_EQ(auth_json().find(ms.minecraft_token()), std::string::npos);
}

TEST_F(SignIn, FailedWindowSignInsChangeNeitherFileNorSlot) {
    // An account is already present in both places, so a failed sign-in that erased or overwrote
    // either one would show.
    ASSERT_TRUE(save_stored(root, "kept", Account{"Old", "old-uuid", "old-token"}));
    slot.set(Account{"Old", "old-uuid", "old-token"});
    const std::string before = auth_json();

    struct Case {
        std::string name;
        std::function<void()> setup;
        std::function<void(RecordingShell&)> act;
        // The error value is shown as it stands in the redirect, so "access%5Fdenied" keeps its
        // escape.
        std::string expected;
        // The default fits the cases where the sign-in closes its own window; only "closed by
        // hand" replaces it.
        std::vector<std::string> log = {"open ms-login", "close ms-login"};
    } cases[] = {
        {"error", [] {}, [&](RecordingShell& w) { EXPECT_FALSE(w.navigate(redirect() + "?error=access%5Fdenied&error_description=The%20user")); },
         "Microsoft a refusé la connexion: access%5Fdenied"},
        {"time limit", [] {}, [](RecordingShell& w) { w.lose_watchers(); }, "Connexion annulée."},
        {"closed by hand", [] {}, [](RecordingShell& w) { w.close_by_hand(); }, "Connexion annulée.",
         {"open ms-login", "closed by hand"}},
        {"page cannot load", [] {}, [](RecordingShell& w) { w.fail_load("Error resolving “login.example”: Name or service not known"); },
         "Impossible d'ouvrir la page de connexion Microsoft : Error resolving “login.example”: Name or service not known"},
        {"code refused", [&] { ms.set_reply(Route::Token, Reply{.status = 400, .body = R"({"error_description":"bad code"})"}); },
         [&](RecordingShell& w) { EXPECT_FALSE(w.navigate(redirect() + "?code=x")); }, "Auth Microsoft: bad code"},
        {"no game", [&] { ms.set_reply(Route::Profile, Reply{.status = 404, .body = R"({"errorType":"NOT_FOUND"})"}); },
         [&](RecordingShell& w) { EXPECT_FALSE(w.navigate(redirect() + "?code=x")); },
         "Ce compte ne possède pas Minecraft (Java Edition)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new window for each case starts with an empty log and no open window, so act cannot
        // reach the window of the case before.
        RecordingShell window;
        c.setup();
        // Only the time limit case waits for the limit; the others must answer long before it.
        auto started = std::chrono::steady_clock::now();
        auto login = std::async(std::launch::async, [&] {
            // 120s lies well above the 60s bound checked below, so a case that wrongly sat out its
            // limit would fail that check.
            return microsoft_login(window, ctx(), c.name == "time limit" ? 200ms : 120s);
        });
        c.act(window);
        auto result = login.get();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.expected);
        EXPECT_EQ(window.log(), c.log);
        EXPECT_EQ(auth_json(), before);
        EXPECT_EQ(slot.get()->access_token, "old-token");
        // Puts the default replies back, or the refused code would also break the "no game" case
        // at its first request.
        ms.set_reply(Route::Token, std::nullopt);
        ms.set_reply(Route::Profile, std::nullopt);
    }
    // No redirect, no request.
    EXPECT_EQ(ms.requests(Route::Token).size(), 2u);
}

TEST_F(SignIn, SilentLoginWithoutARecordMakesNoRequest) {
    EXPECT_EQ(silent_login(ctx()), Json(nullptr));
    // This record lacks its uuid, so load_stored rejects it and it counts as no record at all,
    // although it holds a refresh token.
    fakes::write_text(auth_path(root), R"({"refresh_token":"r","name":"n"})");
    EXPECT_EQ(silent_login(ctx()), Json(nullptr));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(slot.get());
}

TEST_F(SignIn, SilentLoginRefreshesAndRewritesTheRecord) {
    sign_in_with_window();
    std::string first_refresh = ms.last_refresh_token();
    AccountSlot fresh_slot;  // a new run of the launcher
    // The new context shares only the data root with the first sign-in's state, so the account can
    // come back only through "auth.json".
    SignInContext next{client, endpoints, fresh_slot, root};

    EXPECT_EQ(dump_compact(silent_login(next)), R"({"name":"Steve","uuid":"8667ba71b85a4004af54457a9734eed7"})");
    EXPECT_NE(ms.last_refresh_token(), first_refresh);
    // The refresh token has just changed, so the record must hold the new one for the next start.
    EXPECT_NE(auth_json().find(ms.last_refresh_token()), std::string::npos);
    EXPECT_EQ(fresh_slot.get()->access_token, ms.minecraft_token());

    // Without a new refresh token the rewritten record keeps the one that was sent.
    std::string sent = ms.last_refresh_token();
    ms.send_refresh_token(false);
    ms.set_profile("Alex", "uuid-2");
    // The name and uuid come from the profile fetched now, not from the record, which still said
    // Steve.
    EXPECT_EQ(dump_compact(silent_login(next)), R"({"name":"Alex","uuid":"uuid-2"})");
    EXPECT_EQ(auth_json(), R"({"refresh_token":")" + sent + R"(","name":"Alex","uuid":"uuid-2"})");
}

TEST_F(SignIn, FailedSilentLoginAnswersNullAndLeavesTheRecord) {
    sign_in_with_window();
    const std::string before = auth_json();
    struct Case {
        Route route;
        Reply reply;
    } cases[] = {
        {Route::Token, {.status = 400, .body = R"({"error":"invalid_grant","error_description":"expired"})"}},
        {Route::Token, {.body = "<html>"}},
        {Route::Xsts, {.status = 401, .body = R"({"XErr":2148916238})"}},
        {Route::Login, {.status = 429, .body = "slow down"}},
        {Route::Profile, {.body = R"({"id":"x"})"}},
    };
    // The last three cases fail after the refresh request has been answered, so they also show
    // that a new refresh token alone does not rewrite the record: the whole chain has to succeed
    // first.
    for (const Case& c : cases) {
        AccountSlot empty;
        ms.set_reply(c.route, c.reply);
        EXPECT_EQ(silent_login(SignInContext{client, endpoints, empty, root}), Json(nullptr)) << c.reply.body;
        EXPECT_EQ(auth_json(), before) << c.reply.body;
        EXPECT_FALSE(empty.get()) << c.reply.body;
        ms.set_reply(c.route, std::nullopt);
    }
}

TEST_F(SignIn, AnEmptyStoredRefreshTokenIsStillSent) {
    // exchange_code turns a missing refresh token into an empty string, so this sign-in succeeds
    // and stores "".
    ms.send_refresh_token(false);
    sign_in_with_window();
    EXPECT_EQ(auth_json(), R"({"refresh_token":"","name":"Steve","uuid":"8667ba71b85a4004af54457a9734eed7"})");
    // The fake, like Microsoft, refuses an empty refresh token.
    EXPECT_EQ(silent_login(ctx()), Json(nullptr));
    auto refresh = ms.requests(Route::Token).back();
    // The empty value between the two '&' signs shows that the request was really made. A null
    // answer alone would look the same if the empty token had been treated as no record.
    EXPECT_NE(refresh.body.find("&grant_type=refresh_token&refresh_token=&scope="), std::string::npos) << refresh.body;
}

TEST_F(SignIn, LogoutForgetsFileAndSlotAndNeverFails) {
    // Neither the record nor an account exists yet; logout ignores the error code of the removal.
    logout(root, slot);  // nothing to forget
    EXPECT_FALSE(slot.get());

    sign_in_with_window();
    ASSERT_TRUE(slot.get());
    logout(root, slot);
    EXPECT_FALSE(fs::exists(auth_path(root)));
    EXPECT_FALSE(slot.get());
    // Drops the requests of the window sign-in, so the last check counts only what silent_login
    // sends after the logout.
    server.clear_log();
    EXPECT_EQ(silent_login(ctx()), Json(nullptr));
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace torvane
