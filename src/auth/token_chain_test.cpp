/*
 * Drives the token exchanges and the sign-in chain through a real HttpClient against a local fake,
 * checking the exact bytes sent and the accounts or error texts that come back. The fixture points
 * all four services at one server, so requests are told apart by route. A test lets the fake
 * answer by itself or overrides a route with a set reply, then usually exchanges a code and feeds
 * the access token into the chain. Cases of one table share a fixture, so set replies and logged
 * requests carry over until replaced or cleared.
 */
#include "auth/token_chain.h"

#include <gtest/gtest.h>

#include "fakes/fake_server.h"
#include "fakes/microsoft_services.h"
#include "fakes/test_env.h"

namespace torvane {
namespace {

using Route = fakes::MicrosoftServices::Route;
using Reply = fakes::MicrosoftServices::Reply;

constexpr const char* CLIENT_ID = "0123456789abcdef";
// Already percent-encoded (%3A is a colon), because it is compared with the raw form body and not
// with a decoded value.
constexpr const char* SCOPE = "service%3A%3Auser.auth.xboxlive.com%3A%3AMBI_SSL";

class TokenChain : public testing::Test {
protected:
    // The members are initialized before this body runs, so the server already has its URL here
    // and the defaults in endpoints can be overwritten.
    TokenChain() {
        endpoints.ms_login = endpoints.xbl = endpoints.xsts = endpoints.mc_services = server.url();
        endpoints.client_id = CLIENT_ID;
    }

    // Built on each call because the expected redirect carries the port of the running server. It
    // is the encoded form, as it stands in the request body.
    std::string redirect_encoded() const {
        return "http%3A%2F%2F127.0.0.1%3A" + std::to_string(server.port()) + "%2Foauth20_desktop.srf";
    }

    // A Microsoft access token the fake accepts.
    std::string ms_access() { return exchange_code(client, endpoints, "M.code").value().access_token; }

    fakes::FakeServer server;
    // Takes the server by reference to install its routes, so it must stay declared after server:
    // members are built in declaration order.
    fakes::MicrosoftServices ms{server};
    HttpClient client = HttpClient::create().value();
    Endpoints endpoints = Endpoints::defaults();
};

TEST_F(TokenChain, SignInSendsExactlyTheRequestsOfEachStep) {
    // The slash and the plus in this code must arrive as %2F and %2B, while dots and underscores
    // stay as they are. A bare plus in a form body would be read as a space.
    MsTokens tokens = exchange_code(client, endpoints, "M.C5_BAY.2.U.a/b+c").value();
    EXPECT_EQ(tokens.refresh_token, ms.last_refresh_token());
    Account account = login_chain(client, endpoints, tokens.access_token).value();
    EXPECT_EQ(account.name, "Steve");
    EXPECT_EQ(account.uuid, fakes::MicrosoftServices::DEFAULT_UUID);
    EXPECT_EQ(account.access_token, ms.minecraft_token());

    auto token = ms.requests(Route::Token).at(0);
    EXPECT_EQ(token.method, "POST");
    EXPECT_EQ(token.body, std::string("client_id=") + CLIENT_ID +
                              "&grant_type=authorization_code&code=M.C5_BAY.2.U.a%2Fb%2Bc&redirect_uri=" +
                              redirect_encoded() + "&scope=" + SCOPE);
    EXPECT_EQ(token.header("Content-Type"), "application/x-www-form-urlencoded");

    auto xbl = ms.requests(Route::Xbl).at(0);
    EXPECT_EQ(xbl.body, R"({"Properties":{"AuthMethod":"RPS","RpsTicket":")" + tokens.access_token +
                            R"(","SiteName":"user.auth.xboxlive.com"},"RelyingParty":"http://auth.xboxlive.com",)"
                            R"("TokenType":"JWT"})");
    EXPECT_EQ(xbl.header("Content-Type"), "application/json");

    // These are positions in the list of everything the fake has issued, so they hold only while
    // one code exchange and one chain have run. Another sign-in placed earlier in this test would
    // shift them.
    std::string xbl_token = ms.issued_tokens().at(2);
    std::string xsts_token = ms.issued_tokens().at(3);
    auto xsts = ms.requests(Route::Xsts).at(0);
    EXPECT_EQ(xsts.body, R"({"Properties":{"SandboxId":"RETAIL","UserTokens":[")" + xbl_token +
                             R"("]},"RelyingParty":"rp://api.minecraftservices.com/","TokenType":"JWT"})");

    auto login = ms.requests(Route::Login).at(0);
    // The identity joins the user hash and the XSTS token with a semicolon. The hash here is the
    // fake's own; UserHashOfXstsWhenPresentElseOfTheFirstStep covers which answer it is taken
    // from.
    EXPECT_EQ(login.body, R"({"identityToken":"XBL3.0 x=2535405290989452;)" + xsts_token + R"("})");
    EXPECT_EQ(login.header("Accept"), "application/json");

    auto profile = ms.requests(Route::Profile).at(0);
    EXPECT_EQ(profile.method, "GET");
    EXPECT_EQ(profile.header("Authorization"), "Bearer " + account.access_token);

    // Only the profile carries a bearer; only the Minecraft login asks for JSON by name.
    for (const auto& r : server.requests()) {
        EXPECT_EQ(r.header("User-Agent"), "TorvaneLauncher/0.1") << r.path;
        if (r.path != "/minecraft/profile") { EXPECT_FALSE(r.headers.contains("Authorization")) << r.path; }
        if (r.path != "/authentication/login_with_xbox") { EXPECT_NE(r.header("Accept"), "application/json") << r.path; }
        if (r.method == "GET") { EXPECT_FALSE(r.headers.contains("Content-Type")) << r.path; }
    }
}

TEST_F(TokenChain, RefreshSendsFourPairsAndKeepsTheOldTokenWhenNoneComesBack) {
    std::string first = exchange_code(client, endpoints, "c").value().refresh_token;
    MsTokens renewed = refresh_ms_token(client, endpoints, first).value();
    EXPECT_NE(renewed.refresh_token, first);
    EXPECT_EQ(renewed.refresh_token, ms.last_refresh_token());
    // Index 1 is the refresh, since the code exchange above was token request 0. The whole body is
    // compared, so a redirect_uri or a changed order of the pairs would fail here.
    EXPECT_EQ(ms.requests(Route::Token).at(1).body, std::string("client_id=") + CLIENT_ID +
                                                        "&grant_type=refresh_token&refresh_token=" + first +
                                                        "&scope=" + SCOPE);

    // From here the fake leaves the refresh token out. A refresh then falls back to the token it
    // sent, while a code exchange has nothing to fall back on and gives an empty string.
    ms.send_refresh_token(false);
    EXPECT_EQ(refresh_ms_token(client, endpoints, renewed.refresh_token).value().refresh_token,
              renewed.refresh_token);
    EXPECT_EQ(exchange_code(client, endpoints, "c").value().refresh_token, "");
}

TEST_F(TokenChain, TokenEndpointAnswers) {
    // Each body goes through both exchanges because they judge it differently. A string
    // error_description fails the code exchange even beside a usable access_token, whereas the
    // refresh looks only for the access_token: the "late" body fails the first and passes the
    // second.
    struct Case {
        std::string body;
        int status;
        std::string code_outcome;     // "ok" or the failure text
        std::string refresh_outcome;  // the same for a refresh
    } cases[] = {
        {R"({"error":"invalid_grant","error_description":"AADSTS70000: expired"})", 400,
         "Auth Microsoft: AADSTS70000: expired", "refresh échoué"},
        {R"({"error_description":"late","access_token":"a"})", 200, "Auth Microsoft: late", "ok"},
        {R"({"error_description":null,"access_token":"a"})", 200, "ok", "ok"},
        {R"({"token_type":"bearer"})", 200, "access_token manquant", "refresh échoué"},
        {R"({"access_token":17})", 200, "access_token manquant", "refresh échoué"},
        {R"(["access_token"])", 200, "access_token manquant", "refresh échoué"},
        {R"({"access_token":"a","refresh_token":5})", 500, "ok", "ok"},  // the status is not examined
    };
    for (const Case& c : cases) {
        ms.set_reply(Route::Token, Reply{.status = c.status, .body = c.body});
        auto code = exchange_code(client, endpoints, "c");
        EXPECT_EQ(code ? "ok" : code.error().message, c.code_outcome) << c.body;
        // No successful body in the table carries a refresh token of the right type; the number 5
        // counts as absent. So the code exchange must give an empty one and the refresh below must
        // keep "old".
        if (code) { EXPECT_EQ(code->refresh_token, "") << c.body; }
        auto refresh = refresh_ms_token(client, endpoints, "old");
        EXPECT_EQ(refresh ? "ok" : refresh.error().message, c.refresh_outcome) << c.body;
        if (refresh) { EXPECT_EQ(refresh->refresh_token, "old") << c.body; }
    }
}

TEST_F(TokenChain, UnreadableAnswersFailWithTheReaderTextWithoutQuotingTokens) {
    // The JSON stops inside the string, without closing quote or brace, so the parser fails while
    // it is holding part of the token. The checks below make sure its message does not quote that
    // part.
    ms.set_reply(Route::Token, Reply{.body = R"({"access_token":"EwA4A+l3BAAUsecretpart)"});
    auto code = exchange_code(client, endpoints, "c");
    ASSERT_FALSE(code);
    EXPECT_NE(code.error().message.find("parse error"), std::string::npos) << code.error().message;
    EXPECT_EQ(code.error().message.find("secretpart"), std::string::npos) << code.error().message;

    endpoints.ms_login = fakes::refused_url();
    auto unreachable = exchange_code(client, endpoints, "c");
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().message.starts_with("error sending request")) << unreachable.error().message;
}

TEST_F(TokenChain, ChainFailuresEndWithTheirOwnText) {
    // The error text keeps 300 characters of the body: here the 12 of the opening tags and 288 of
    // the x's.
    std::string long_html = "<html><body>" + std::string(400, 'x') + "</body></html>";
    std::string accented;
    // Each é takes two bytes, so this is 350 characters in 700 bytes. The expected cut at 600
    // bytes is 300 characters; a limit counted in bytes would stop after 150.
    for (int i = 0; i < 350; ++i) accented += "é";
    // Each case breaks a single step and leaves the others to the fake, so the text must come from
    // that step. In the XSTS cases a numeric XErr means refusal whatever the status, even beside a
    // Token; as a string it counts as absent, and the missing Token is reported instead.
    struct Case {
        Route route;
        Reply reply;
        std::string expected;
    } cases[] = {
        {Route::Xbl, {.status = 400, .body = ""}, "HTTP status client error (400) for url (" + server.url() +
                                                      "/user/authenticate)"},
        {Route::Xbl, {.body = R"({"DisplayClaims":{"xui":[{"uhs":"1"}]}})"}, "Xbox Live échec"},
        {Route::Xbl, {.body = R"({"Token":"t","DisplayClaims":{"xui":[]}})"}, "uhs manquant"},
        {Route::Xbl, {.body = R"({"Token":"t"})"}, "uhs manquant"},
        {Route::Xbl, {.body = R"({"Token":"t","DisplayClaims":{"xui":[{"uhs":7}]}})"}, "uhs manquant"},
        {Route::Xbl, {.body = R"({"Token":"t","DisplayClaims":{"xui":{"uhs":"1"}}})"}, "uhs manquant"},
        {Route::Xsts, {.status = 401, .body = R"({"XErr":2148916233,"Message":""})"},
         "Ce compte Microsoft n'a pas de compte Xbox."},
        {Route::Xsts, {.body = R"({"XErr":2148916238,"Token":"t"})"}, "Compte enfant — il faut l'ajouter à une famille."},
        {Route::Xsts, {.status = 401, .body = R"({"XErr":2148916227})"}, "Xbox/XSTS a refusé le compte."},
        {Route::Xsts, {.status = 401, .body = R"({"XErr":0})"}, "Xbox/XSTS a refusé le compte."},
        {Route::Xsts, {.body = R"({"XErr":"2148916238"})"}, "XSTS échec"},
        {Route::Xsts, {.body = R"({"DisplayClaims":{"xui":[{"uhs":"1"}]}})"}, "XSTS échec"},
        {Route::Login, {.status = 429, .body = "<html>Too Many Requests</html>", .content_type = "text/html"},
         "login_with_xbox 429 — <html>Too Many Requests</html>"},
        {Route::Login, {.status = 429, .body = long_html, .content_type = "text/html"},
         "login_with_xbox 429 — " + long_html.substr(0, 300)},
        {Route::Login, {.status = 503, .body = accented}, "login_with_xbox 503 — " + accented.substr(0, 600)},
        {Route::Login, {.status = 400, .body = "bad \xFF byte"}, "login_with_xbox 400 — bad \xEF\xBF\xBD byte"},
        {Route::Login, {.status = 401, .body = ""}, "login_with_xbox 401 — "},
        {Route::Login, {.body = "<html>ok</html>"}, "réponse Minecraft illisible"},
        {Route::Login, {.body = R"({"username":"u","access_token":null})"}, "token Minecraft manquant"},
        {Route::Profile, {.status = 404, .body = R"({"path":"/minecraft/profile","errorType":"NOT_FOUND"})"},
         "Ce compte ne possède pas Minecraft (Java Edition)."},
        {Route::Profile, {.body = R"({"id":"abc","name":7})"}, "Ce compte ne possède pas Minecraft (Java Edition)."},
    };
    for (const Case& c : cases) {
        ms.set_reply(c.route, c.reply);
        auto account = login_chain(client, endpoints, ms_access());
        // An unexpected success turns into "ok", which no case expects, so it shows up as a plain
        // mismatch.
        EXPECT_EQ(account ? "ok" : account.error().message, c.expected) << c.reply.body;
        // Gives the route back to the fake. Left in place, a failing Xbox Live reply would end the
        // chain before the XSTS, login and profile cases were reached.
        ms.set_reply(c.route, std::nullopt);
    }
}

// The token's expiry comes with the account: the time of the Minecraft login plus its
// expires_in, a day when the answer gives none.
TEST_F(TokenChain, TheAccountKnowsWhenItsTokenExpires) {
    using namespace std::chrono;
    struct Case {
        // Raw JSON text, pasted into the body unquoted, so a case can pick the type: 3600 inside
        // quotes is a string and falls back to the default day. Fractions are cut, 3599.9 to 3599,
        // and a negative value counts as zero.
        std::optional<std::string> expires_in;  // as the login answer writes it; nullopt: absent
        seconds lifetime;
    } cases[] = {
        {"86400", hours(24)}, {"5", seconds(5)}, {"3599.9", seconds(3599)},
        {std::nullopt, hours(24)}, {"\"3600\"", hours(24)}, {"null", hours(24)}, {"-30", seconds(0)},
    };
    ms.set_reply(Route::Profile, Reply{.body = R"({"id":"u","name":"Steve"})"});
    for (const Case& c : cases) {
        const std::string body = R"({"access_token":"mc-token")" + (c.expires_in ? ",\"expires_in\":" + *c.expires_in : "") + "}";
        const std::string access = ms_access();
        ms.set_reply(Route::Login, Reply{.body = body});
        // The login is asked at some moment between the two clock readings, so the expiry must lie
        // between both readings plus the lifetime. Rounding 3599.9 up to 3600 would break the
        // upper bound whenever the chain takes under a second.
        const auto before = system_clock::now();
        auto account = login_chain(client, endpoints, access);
        const auto after = system_clock::now();
        ASSERT_TRUE(account) << body << ": " << account.error().message;
        EXPECT_EQ(account->access_token, "mc-token");
        EXPECT_GE(account->expires_at, before + c.lifetime) << body;
        EXPECT_LE(account->expires_at, after + c.lifetime) << body;
        ms.set_reply(Route::Login, std::nullopt);
    }
}

TEST_F(TokenChain, LoginBodyThatBreaksOffReadsAsEmpty) {
    server.route("POST", "/authentication/login_with_xbox", [](const httplib::Request&, httplib::Response& res) {
        res.status = 503;
        // Announces 1000 bytes, writes 6, then returns false on the next call, which breaks the
        // transfer off. The client has the status by then but never the full body.
        res.set_content_provider(1000, "text/html", [](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset > 0) return false;
            return sink.write("<html>", 6);
        });
    });
    auto account = login_chain(client, endpoints, ms_access());
    ASSERT_FALSE(account);
    // The status is still reported, but the six bytes that did arrive are dropped and not shown as
    // a partial body.
    EXPECT_EQ(account.error().message, "login_with_xbox 503 — ");
}

TEST_F(TokenChain, UserHashOfXstsWhenPresentElseOfTheFirstStep) {
    struct Case {
        std::string xsts_body;
        std::string identity;
    } cases[] = {
        {R"({"Token":"X1","DisplayClaims":{"xui":[{"uhs":"999"}]}})", "XBL3.0 x=999;X1"},
        {R"({"Token":"X2"})", "XBL3.0 x=2535405290989452;X2"},
        {R"({"Token":"X3","DisplayClaims":{"xui":[]}})", "XBL3.0 x=2535405290989452;X3"},
    };
    for (const Case& c : cases) {
        ms.set_reply(Route::Xsts, Reply{.body = c.xsts_body});
        ms.set_reply(Route::Login, Reply{.body = R"({"access_token":"mc"})"});
        ms.set_reply(Route::Profile, Reply{.body = R"({"name":"Alex"})"});
        // Empties the request log so that index 0 below is this case's login and not that of the
        // first case. The replies need no reset, since every round sets all three again.
        server.clear_log();
        Account account = login_chain(client, endpoints, ms_access()).value();
        EXPECT_EQ(ms.requests(Route::Login).at(0).body, R"({"identityToken":")" + c.identity + R"("})");
        // A profile without an id gives an empty uuid.
        EXPECT_EQ(account.name, "Alex");
        EXPECT_EQ(account.uuid, "");
        EXPECT_EQ(account.access_token, "mc");
    }
}

}  // namespace
}  // namespace torvane
