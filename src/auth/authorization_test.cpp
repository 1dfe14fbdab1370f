#include "auth/authorization.h"

#include <gtest/gtest.h>

#include <thread>

namespace torvane {
namespace {

constexpr const char* R = "https://login.live.com/oauth20_desktop.srf";
using Kind = AuthRedirect::Kind;

TEST(RedirectMatch, TableOfNavigations) {
    struct Case {
        std::string url;
        std::optional<AuthRedirect> expected;  // nullopt: the navigation loads
    } cases[] = {
        // Other pages, Microsoft's own included, always load.
        {"https://login.live.com/oauth20_authorize.srf?code=x", std::nullopt},
        {"https://login.live.com/ppsecure/post.srf?code=x&error=y", std::nullopt},
        {"about:blank", std::nullopt},
        // The prefix test is exact and case-sensitive.
        {"HTTPS://login.live.com/oauth20_desktop.srf?code=x", std::nullopt},
        {"http://login.live.com/oauth20_desktop.srf?code=x", std::nullopt},
        // The redirect page itself without a query, or with neither key, loads.
        {R, std::nullopt},
        {std::string(R) + "#code=x", std::nullopt},
        {std::string(R) + "x?code=x", std::nullopt},
        {std::string(R) + "?", std::nullopt},
        {std::string(R) + "?lc=1036&codes=1&errors=2&code&error", std::nullopt},
        // Code alone, among other keys, empty, later key wins, '=' inside a value.
        {std::string(R) + "?code=M.C507_BAY.2.U.abc&lc=1036", AuthRedirect{Kind::Code, "M.C507_BAY.2.U.abc"}},
        {std::string(R) + "?lc=1036&code=", AuthRedirect{Kind::Code, ""}},
        {std::string(R) + "?code=first&code=second", AuthRedirect{Kind::Code, "second"}},
        {std::string(R) + "?code=a=b&&x", AuthRedirect{Kind::Code, "a=b"}},
        // Code wins over error, in either order.
        {std::string(R) + "?error=access_denied&code=c", AuthRedirect{Kind::Code, "c"}},
        {std::string(R) + "?code=c&error=access_denied", AuthRedirect{Kind::Code, "c"}},
        // Errors are kept as they stand in the URL, still encoded.
        {std::string(R) + "?error=access_denied&error_description=The%20user%20has%20denied",
         AuthRedirect{Kind::Error, "access_denied"}},
        {std::string(R) + "?error=a%20b+c&error=server%5Ferror", AuthRedirect{Kind::Error, "server%5Ferror"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(match_redirect(R, c.url), c.expected) << c.url;
    }
}

TEST(RedirectWatcher, CancelsEveryRedirectButAnswersOnlyTheFirst) {
    auto answer = std::make_shared<AuthAnswer>();
    std::future<Result<AuthRedirect>> receiver = answer->receiver();
    NavigationWatcher watch = redirect_watcher(R, answer);

    EXPECT_TRUE(watch("https://login.live.com/oauth20_authorize.srf?client_id=x"));
    EXPECT_TRUE(watch(std::string(R) + "?lc=1036"));
    EXPECT_EQ(receiver.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    EXPECT_FALSE(watch(std::string(R) + "?error=access_denied"));
    EXPECT_FALSE(watch(std::string(R) + "?code=later"));  // cancelled, and nothing sent
    EXPECT_FALSE(answer->send(AuthRedirect{Kind::Code, "again"}));
    EXPECT_EQ(receiver.get().value(), (AuthRedirect{Kind::Error, "access_denied"}));
}

TEST(RedirectWatcher, RacingRedirectsSendExactlyOneAnswer) {
    auto answer = std::make_shared<AuthAnswer>();
    std::future<Result<AuthRedirect>> receiver = answer->receiver();
    std::atomic<int> sent{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] { sent += answer->send(AuthRedirect{Kind::Code, std::to_string(i)}); });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(receiver.get().value().kind, Kind::Code);
}

}  // namespace
}  // namespace torvane
