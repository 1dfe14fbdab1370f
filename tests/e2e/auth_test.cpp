/*
 * Runs the launcher program against fake Microsoft services and plays the part of the sign-in
 * window. The launcher prints "window" lines, and the test answers on its input with navigations
 * or with notices that the window closed or failed to load. A sign-in is thus a fixed exchange:
 * send the command, wait for "open", send the page reached, wait for the answer with the same id.
 * The services and the home directory belong to the fixture, so the stored session and the request
 * counts outlast a launcher process within one test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/paths.h"
#include "fakes/child_process.h"
#include "fakes/fake_server.h"
#include "fakes/microsoft_services.h"
#include "fakes/test_env.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using Route = fakes::MicrosoftServices::Route;

constexpr const char* PROFILE = R"({"name":"Steve","uuid":"8667ba71b85a4004af54457a9734eed7"})";

// Sent with `send` rather than `call`, because the answer comes after the window steps the test
// has yet to perform. The ids start at 100 to stay clear of those `call` gives out, which start at
// 1 in each launcher.
Json microsoft_login_call(int id) {
    return Json{{"id", id}, {"cmd", "microsoft_login"}, {"args", Json::object()}};
}

Json navigate(const std::string& url) { return Json{{"navigate", "ms-login"}, {"url", url}}; }

// `id` is captured by value because the predicate is used after this function has returned.
auto answer_of(int id) {
    return [id](const Json& line) { return line.contains("id") && line["id"] == id; };
}

auto window_line(const std::string& what) {
    return [what](const Json& line) { return line.contains("window") && line["window"] == what; };
}

// How many times the window was closed before the answer of `id` (the window is closed before
// the sign-in goes on).
long closes_before_answer(const fakes::StdioLauncher& launcher, int id) {
    // The count runs from the launcher's start, not from the call: with one close per sign-in,
    // call 100 gives 1 and call 101 gives 2. Without an answer in the output, all lines are
    // searched.
    const auto& lines = launcher.lines();
    auto answered = std::find_if(lines.begin(), lines.end(), answer_of(id));
    return std::count_if(lines.begin(), answered, window_line("close"));
}

// No token the services handed out may show on the launcher's output.
void expect_no_token(const fakes::StdioLauncher& launcher, const fakes::MicrosoftServices& ms) {
    // Both lists hold what has happened so far, so this belongs after the exchanges it is meant to
    // cover.
    for (const Json& line : launcher.lines()) {
        std::string text = dump_compact(line);
        for (const std::string& token : ms.issued_tokens()) EXPECT_EQ(text.find(token), std::string::npos) << text;
    }
}

// Signs in through the window, as the player does, with call id `id`.
void sign_in_with_window(fakes::StdioLauncher& launcher, const std::string& base_url, int id) {
    launcher.send(microsoft_login_call(id));
    // The navigation must wait for this line: before it, there is no window the page could belong
    // to.
    launcher.wait_for(window_line("open"), 30s);
    launcher.send(navigate(base_url + "/oauth20_desktop.srf?code=M.C5_BAY.2.U.e2e&lc=1036"));
    Json answer = launcher.wait_for(answer_of(id), 30s);
    // A failed ASSERT leaves this helper but not the calling test, which goes on to its own check
    // that the session file exists.
    ASSERT_EQ(answer["ok"], true) << dump_compact(answer);
}

class AuthEndToEnd : public testing::Test {
protected:
    // The members are built before this body runs, so `home` is ready; the tests start their
    // launchers later and these inherit the variable.
    AuthEndToEnd() { home.env().set("TORVANE_CLIENT_ID", "0123456789abcdef"); }

    // Declaration order matters: `ms` and `home` are both built from `server`, so it must come
    // first, and it is destroyed last.
    fakes::FakeServer server;
    fakes::MicrosoftServices ms{server};
    fakes::IsolatedHome home{server.url()};
};

TEST_F(AuthEndToEnd, WindowSignInThenSilentLoginInANewProcessThenLogout) {
    fs::path auth = auth_path(home.data_root());
    {
        // The block ends this launcher before the next one starts, so the silent sign-in below has
        // nothing but the stored file to work from.
        fakes::StdioLauncher launcher(fakes::built_program("torvane-stdio"));
        launcher.send(microsoft_login_call(100));
        Json open = launcher.wait_for(window_line("open"), 30s);
        EXPECT_EQ(dump_compact(open),
                  R"({"window":"open","label":"ms-login","url":")" + server.url() +
                      "/oauth20_authorize.srf?client_id=0123456789abcdef&response_type=code&redirect_uri=http%3A%2F%2F"
                      "127.0.0.1%3A" + std::to_string(server.port()) +
                      "%2Foauth20_desktop.srf&scope=service%3A%3Auser.auth.xboxlive.com%3A%3AMBI_SSL&prompt=select_"
                      R"(account","title":"Connexion Microsoft","width":520,"height":720})");

        // A page that is not the redirect target is allowed and leaves the sign-in waiting; the
        // next one carries the code that completes it.
        launcher.send(navigate(server.url() + "/oauth20_authorize.srf?client_id=x"));
        EXPECT_EQ(launcher.wait_for([](const Json& l) { return l.contains("navigation"); }, 30s)["allowed"], true);
        launcher.send(navigate(server.url() + "/oauth20_desktop.srf?code=M.C5_BAY.2.U.e2e&lc=1036"));

        Json answer = launcher.wait_for(answer_of(100), 30s);
        ASSERT_EQ(answer["ok"], true) << dump_compact(answer);
        EXPECT_EQ(dump_compact(answer["value"]), PROFILE);
        EXPECT_EQ(closes_before_answer(launcher, 100), 1);
        EXPECT_EQ(ms.requests(Route::Token).size(), 1u);

        struct stat st{};
        ASSERT_EQ(::stat(auth.c_str(), &st), 0);
        // The mask drops the file type and keeps the permission and special bits, so 0600 means
        // that the owner alone can read and write the file.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // An exact comparison: the refresh token, the name and the uuid are stored, and no other
        // token.
        EXPECT_EQ(fakes::read_text(auth), R"({"refresh_token":")" + ms.last_refresh_token() +
                                              R"(","name":"Steve","uuid":"8667ba71b85a4004af54457a9734eed7"})");
        expect_no_token(launcher, ms);
    }
    // Copied before the second launcher runs, because a renewal may hand out a new token. The
    // renewal request must carry this one, and the file must afterwards hold the latest.
    std::string first_refresh = ms.last_refresh_token();
    {
        fakes::StdioLauncher launcher(fakes::built_program("torvane-stdio"));
        Json answer = launcher.call("silent_login", Json::object(), 30s);
        ASSERT_EQ(answer["ok"], true) << dump_compact(answer);
        EXPECT_EQ(dump_compact(answer["value"]), PROFILE);
        auto token_requests = ms.requests(Route::Token);
        // The services outlive both launchers: the first request exchanged the code, the second is
        // the renewal.
        ASSERT_EQ(token_requests.size(), 2u);
        // The closing "&" makes the whole token match, not just the beginning of a longer one.
        EXPECT_NE(token_requests[1].body.find("grant_type=refresh_token&refresh_token=" + first_refresh + "&"),
                  std::string::npos);
        EXPECT_NE(fakes::read_text(auth).find(ms.last_refresh_token()), std::string::npos);

        EXPECT_EQ(dump_compact(launcher.call("logout", Json::object(), 30s)), R"({"id":2,"ok":true,"value":null})");
        EXPECT_FALSE(fs::exists(auth));
        EXPECT_EQ(dump_compact(launcher.call("silent_login", Json::object(), 30s)),
                  R"({"id":3,"ok":true,"value":null})");
        // Still two: after the sign-out, the silent sign-in answered null without asking for a
        // token.
        EXPECT_EQ(ms.requests(Route::Token).size(), 2u);
        expect_no_token(launcher, ms);
    }
}

// The player signs out while a renewal waits on the network (a play of a token that expires within
// the hour, or the silent sign-in): the sign-out wins. The renewal stores nothing and fills no
// slot, the play it served is refused, and neither this run nor the next start is signed in.
TEST_F(AuthEndToEnd, SignOutDuringARenewalWins) {
    // Ten minutes is less than the hour that triggers a renewal, so `play` has to renew although
    // the player has just signed in.
    ms.set_minecraft_token_lifetime(600);
    const fs::path auth = auth_path(home.data_root());
    const Json play_args = {{"id", "survie"}, {"address", "127.0.0.1"}, {"port", 25565}};
    struct Case {
        const char* cmd;
        Json args;
        std::string answer;
    } cases[] = {
        {"play", play_args, R"("ok":false,"error":"Connecte-toi d'abord.")"},
        {"silent_login", Json::object(), R"("ok":true,"value":null)"},
    };
    // The first case signs in as 101 and renews as 102, the second uses 103 and 104.
    int id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        fakes::StdioLauncher launcher(fakes::built_program("torvane-stdio"));
        sign_in_with_window(launcher, server.url(), ++id);
        ASSERT_TRUE(fs::exists(auth));

        // Held after the sign-in, which needs this route itself, and before the command whose
        // renewal must get stuck on it.
        ms.hold(Route::Token);
        const int renewing = ++id;
        launcher.send(Json{{"id", renewing}, {"cmd", c.cmd}, {"args", c.args}});
        // Signing out before the request has reached the server would test a plain sign-out and
        // not the overlap.
        ASSERT_TRUE(ms.wait_held(Route::Token, 1, 30s));
        EXPECT_EQ(launcher.call("logout", Json::object(), 30s)["ok"], true);
        EXPECT_FALSE(fs::exists(auth));
        // Released once the sign-out is answered and the file is gone, so the token arrives
        // strictly afterwards.
        ms.release(Route::Token);

        EXPECT_EQ(dump_compact(launcher.wait_for(answer_of(renewing), 60s)),
                  R"({"id":)" + std::to_string(renewing) + "," + c.answer + "}");
        // Checked a second time because the late renewal is what could write the file again.
        EXPECT_FALSE(fs::exists(auth));
        // The file says nothing about what the process keeps in memory; a new `play` shows that no
        // session is left there either.
        Json play = launcher.call("play", play_args, 60s);
        EXPECT_EQ(play["error"], "Connecte-toi d'abord.") << dump_compact(play);
        expect_no_token(launcher, ms);
    }
    fakes::StdioLauncher next_start(fakes::built_program("torvane-stdio"));
    EXPECT_EQ(next_start.call("silent_login", Json::object(), 30s)["value"], nullptr);
}

TEST_F(AuthEndToEnd, RefusalAndTimeLimitEndTheWindowWithTheirTexts) {
    // Set before the launcher starts, since a child process receives its environment at that
    // moment. The limit also applies to the first sign-in, which is answered by a navigation
    // instead.
    home.env().set("TORVANE_LOGIN_TIMEOUT_SECONDS", "1");
    fakes::StdioLauncher launcher(fakes::built_program("torvane-stdio"));

    launcher.send(microsoft_login_call(100));
    launcher.wait_for(window_line("open"), 30s);
    launcher.send(navigate(server.url() + "/oauth20_desktop.srf?error=access_denied&error_description=x%20y"));
    // The error code from the address reaches the player's text; the description beside it does
    // not.
    EXPECT_EQ(dump_compact(launcher.wait_for(answer_of(100), 30s)),
              R"({"id":100,"ok":false,"error":"Microsoft a refusé la connexion: access_denied"})");
    EXPECT_EQ(closes_before_answer(launcher, 100), 1);

    // Nobody answers: the window closes when the time is up.
    launcher.send(microsoft_login_call(101));
    launcher.wait_for(window_line("open"), 30s);
    EXPECT_EQ(dump_compact(launcher.wait_for(answer_of(101), 30s)),
              R"({"id":101,"ok":false,"error":"Connexion annulée."})");
    EXPECT_EQ(closes_before_answer(launcher, 101), 2);

    // Neither ending reached the token exchange. The sign-in page leaves no trace either, as the
    // test only pretends to navigate.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(auth_path(home.data_root())));
}

TEST_F(AuthEndToEnd, ClosedWindowAndUnloadablePageEndTheSignInAtOnce) {
    // The usual 300 s limit: an answer within the test's wait can only come from the notices.
    fakes::StdioLauncher launcher(fakes::built_program("torvane-stdio"));

    launcher.send(microsoft_login_call(100));
    launcher.wait_for(window_line("open"), 30s);
    launcher.send(Json{{"window", "closed"}, {"label", "elsewhere"}});  // no such window: dropped
    launcher.send(Json{{"window", "closed"}, {"label", "ms-login"}});
    EXPECT_EQ(dump_compact(launcher.wait_for(answer_of(100), 30s)),
              R"({"id":100,"ok":false,"error":"Connexion annulée."})");
    // The window is gone already: nothing left to close.
    EXPECT_EQ(closes_before_answer(launcher, 100), 0);

    launcher.send(microsoft_login_call(101));
    launcher.wait_for(window_line("open"), 30s);
    launcher.send(Json{{"window", "load-failed"},
                       {"label", "ms-login"},
                       {"error", "Error resolving login.live.com: Name or service not known"}});
    EXPECT_EQ(dump_compact(launcher.wait_for(answer_of(101), 30s)),
              R"({"id":101,"ok":false,"error":"Impossible d'ouvrir la page de connexion Microsoft : Error )"
              R"(resolving login.live.com: Name or service not known"})");
    // Here the launcher closes the window itself: a page that failed to load leaves one open,
    // unlike the closed notice above, which added nothing to the count.
    EXPECT_EQ(closes_before_answer(launcher, 101), 1);

    // A notice after the answer finds no window and changes nothing.
    launcher.send(Json{{"window", "closed"}, {"label", "ms-login"}});
    // The answer also shows that the launcher still serves commands after the stray notice. Its id
    // is 1 because the earlier commands were sent by hand and did not use `call`'s numbering.
    EXPECT_EQ(dump_compact(launcher.call("silent_login", Json::object(), 30s)), R"({"id":1,"ok":true,"value":null})");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(auth_path(home.data_root())));
}

}  // namespace
}  // namespace torvane
