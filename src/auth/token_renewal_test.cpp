#include "auth/token_renewal.h"

#include <gtest/gtest.h>

#include <future>

#include "auth/stored.h"
#include "auth/token_chain.h"
#include "core/log.h"
#include "fakes/fake_server.h"
#include "fakes/microsoft_services.h"
#include "fakes/test_env.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using Route = fakes::MicrosoftServices::Route;
using Reply = fakes::MicrosoftServices::Reply;

class TokenRenewal : public testing::Test {
protected:
    TokenRenewal() {
        endpoints.ms_login = endpoints.xbl = endpoints.xsts = endpoints.mc_services = server.url();
        endpoints.client_id = "0123456789abcdef";
    }

    // A sign-in as the window makes it: the record on disk, the account in the slot.
    Account sign_in() {
        MsTokens tokens = exchange_code(client, endpoints, "code").value();
        Account account = login_chain(client, endpoints, tokens.access_token).value();
        EXPECT_TRUE(save_stored(root, tokens.refresh_token, account));
        slot.set(account);
        return account;
    }

    SignInContext ctx() { return SignInContext{client, endpoints, slot, root}; }
    std::string auth_json() const { return fakes::read_text(auth_path(root)); }

    fakes::FakeServer server;
    fakes::MicrosoftServices ms{server};
    HttpClient client = HttpClient::create().value();
    Endpoints endpoints = Endpoints::defaults();
    fakes::TempDir home;
    fs::path root = home / "data";
    AccountSlot slot;
};

TEST_F(TokenRenewal, ATokenGoodForLongerThanTheMarginIsUsedAsItIs) {
    const Account signed_in = sign_in();  // a day
    const size_t requests = server.requests().size();
    auto account = account_for_play(ctx());
    ASSERT_TRUE(account) << account.error().message;
    EXPECT_EQ(account->access_token, signed_in.access_token);
    EXPECT_EQ(server.requests().size(), requests);
}

// A token that dies within the hour is renewed before the game gets it: the new token in the
// slot, the new refresh token in the record.
TEST_F(TokenRenewal, ATokenAboutToExpireIsRenewedFirst) {
    ms.set_minecraft_token_lifetime(5);
    const Account signed_in = sign_in();
    const std::string first_refresh = ms.last_refresh_token();
    ms.set_minecraft_token_lifetime(std::nullopt);  // the renewed one lasts a day

    auto account = account_for_play(ctx());
    ASSERT_TRUE(account) << account.error().message;
    EXPECT_NE(account->access_token, signed_in.access_token);
    EXPECT_EQ(account->access_token, ms.minecraft_token());
    EXPECT_GT(account->expires_at, std::chrono::system_clock::now() + 23h);
    EXPECT_EQ(slot.get()->access_token, ms.minecraft_token());
    EXPECT_NE(ms.last_refresh_token(), first_refresh);
    EXPECT_EQ(auth_json(), R"({"refresh_token":")" + ms.last_refresh_token() +
                               R"(","name":"Steve","uuid":"8667ba71b85a4004af54457a9734eed7"})");
    // The renewed token is good for the day: no second renewal.
    const size_t requests = server.requests().size();
    ASSERT_TRUE(account_for_play(ctx()));
    EXPECT_EQ(server.requests().size(), requests);
}

// A renewal that fails fails the play with the exchange's or the chain's own text and changes
// neither the record nor the slot.
TEST_F(TokenRenewal, AFailedRenewalGivesItsOwnTextAndChangesNothing) {
    ms.set_minecraft_token_lifetime(60);
    const Account signed_in = sign_in();
    const std::string record = auth_json();
    struct Case {
        Route route;
        Reply reply;
        std::string text;
    } cases[] = {
        {Route::Token, {.status = 400, .body = R"({"error":"invalid_grant"})"}, "refresh échoué"},
        {Route::Xsts, {.status = 401, .body = R"({"XErr":2148916238})"}, "Compte enfant — il faut l'ajouter à une famille."},
        {Route::Login, {.status = 503, .body = "busy"}, "login_with_xbox 503 — busy"},
    };
    for (const Case& c : cases) {
        ms.set_reply(c.route, c.reply);
        auto account = account_for_play(ctx());
        ASSERT_FALSE(account) << c.text;
        EXPECT_EQ(account.error().message, c.text);
        EXPECT_EQ(auth_json(), record);
        EXPECT_EQ(slot.get()->access_token, signed_in.access_token);
        ms.set_reply(c.route, std::nullopt);
    }

    // Signed out in between, or the record gone: the player has to sign in again.
    fs::remove(auth_path(root));
    server.clear_log();
    EXPECT_EQ(account_for_play(ctx()).error().message, "Connecte-toi d'abord.");
    EXPECT_TRUE(server.requests().empty());
    slot.set(std::nullopt);
    EXPECT_EQ(account_for_play(ctx()).error().message, "Connecte-toi d'abord.");
}

// Microsoft out of reach: a token that has not expired yet still starts the game; an expired one
// does not.
TEST_F(TokenRenewal, MicrosoftOutOfReachLetsAStillValidTokenPlay) {
    const std::string services = server.url();
    for (const int lifetime : {60, 0}) {
        SCOPED_TRACE(lifetime);
        endpoints.ms_login = services;
        ms.set_minecraft_token_lifetime(lifetime);
        const Account signed_in = sign_in();
        endpoints.ms_login = fakes::refused_url();
        auto account = account_for_play(ctx());
        if (lifetime > 0) {
            ASSERT_TRUE(account) << account.error().chain();
            EXPECT_EQ(account->access_token, signed_in.access_token);
        } else {
            ASSERT_FALSE(account);
            EXPECT_TRUE(account.error().message.starts_with("error sending request for url (")) << account.error().chain();
        }
    }
}

// The refresh token a token request sent.
std::string sent_refresh_token(const fakes::RecordedRequest& request) {
    const std::string key = "refresh_token=";
    size_t at = request.body.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return request.body.substr(at, request.body.find('&', at) - at);
}

// Two plays renew at once: the second renews with the refresh token the first stored, never with
// the one both started from, and the record ends with the newest one the services handed out.
TEST_F(TokenRenewal, TwoRenewalsAtOnceLeaveTheNewestRefreshTokenStored) {
    ms.set_minecraft_token_lifetime(60);
    sign_in();
    ms.hold(Route::Token);
    auto first = std::async(std::launch::async, [&] { return account_for_play(ctx()); });
    auto second = std::async(std::launch::async, [&] { return account_for_play(ctx()); });
    // Both reach the services together unless renewals take turns; either way they go on after.
    (void)ms.wait_held(Route::Token, 2, 2s);
    ms.release(Route::Token);
    ASSERT_TRUE(first.get());
    ASSERT_TRUE(second.get());

    auto requests = ms.requests(Route::Token);
    ASSERT_EQ(requests.size(), 3u);  // the sign-in and two renewals
    EXPECT_NE(sent_refresh_token(requests[1]), sent_refresh_token(requests[2]));
    EXPECT_EQ(auth_json(), R"({"refresh_token":")" + ms.last_refresh_token() +
                               R"(","name":"Steve","uuid":"8667ba71b85a4004af54457a9734eed7"})");
}

// A service may echo in its answer what it was sent: the player sees the answer's text, the
// support log never holds it.
TEST_F(TokenRenewal, AnswerBodiesOfTheChainNeverReachTheLog) {
    const std::string echoed = "EchoedSecret.Zx9Qm4TnVb7LpR2sWc8YeK3hJd6FgA";
    struct Case {
        Route route;
        Reply reply;
        std::string shown;  // the start of the text the player sees
    } cases[] = {
        {Route::Login, {.status = 503, .body = "busy, token " + echoed}, "login_with_xbox 503 — busy, token "},
        {Route::Token, {.status = 400, .body = R"({"error_description":"bad code )" + echoed + R"("})"},
         "Auth Microsoft: bad code "},
    };
    for (const Case& c : cases) {
        ms.set_reply(c.route, c.reply);
        auto signed_in = [&]() -> Result<Account> {
            MsTokens tokens = TRY(exchange_code(client, endpoints, "code"));
            return login_chain(client, endpoints, tokens.access_token);
        }();
        ms.set_reply(c.route, std::nullopt);
        ASSERT_FALSE(signed_in) << c.shown;
        EXPECT_EQ(signed_in.error().message, c.shown + echoed);

        fakes::TempDir logs;
        Log::open(logs.path()).error("command microsoft_login failed (5 ms)", signed_in.error());
        const std::string logged = fakes::read_text(logs / "launcher.log");
        EXPECT_EQ(logged.find(echoed), std::string::npos) << logged;
        EXPECT_NE(logged.find("command microsoft_login failed (5 ms): " + c.shown.substr(0, 12)), std::string::npos)
            << logged;
    }
}

}  // namespace
}  // namespace torvane
