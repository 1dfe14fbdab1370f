/*
 * Pins the exact text of the sign-in addresses, with the default hosts and with overridden ones,
 * and the byte-by-byte encoding they rest on.
 */
#include "auth/oauth.h"

#include <gtest/gtest.h>

namespace torvane {
namespace {

TEST(AuthorizeUrl, ParametersInOrderWithEncodedRedirectAndScope) {
    Endpoints e = Endpoints::defaults();
    e.client_id = "00a1b2c3d4e5f6ab";
    EXPECT_EQ(build_authorize_url(e),
              "https://login.live.com/oauth20_authorize.srf?client_id=00a1b2c3d4e5f6ab&response_type=code"
              "&redirect_uri=https%3A%2F%2Flogin.live.com%2Foauth20_desktop.srf"
              "&scope=service%3A%3Auser.auth.xboxlive.com%3A%3AMBI_SSL&prompt=select_account");
    EXPECT_EQ(redirect_uri(e).size(), 42u);
    EXPECT_EQ(std::string(OAUTH_SCOPE).size(), 40u);
}

TEST(AuthorizeUrl, LoginHostOverrideMovesTheEndpointsButNotTheScope) {
    Endpoints e = Endpoints::defaults();
    // The override carries a port and a path, so this also shows that the fixed suffix goes after
    // "/ms" and that the added ':' and '/' are encoded in redirect_uri.
    e.ms_login = "http://127.0.0.1:4000/ms";
    e.xbl = "http://127.0.0.1:4001";
    e.client_id = "0123456789abcdef";
    EXPECT_EQ(build_authorize_url(e),
              "http://127.0.0.1:4000/ms/oauth20_authorize.srf?client_id=0123456789abcdef&response_type=code"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A4000%2Fms%2Foauth20_desktop.srf"
              "&scope=service%3A%3Auser.auth.xboxlive.com%3A%3AMBI_SSL&prompt=select_account");
    EXPECT_EQ(token_endpoint(e), "http://127.0.0.1:4000/ms/oauth20_token.srf");
}

TEST(PercentEncode, UnreservedBytesStayEverythingElseIsUpperHex) {
    struct Case {
        // std::string keeps its own length, which lets the last case hold a zero byte that a plain
        // C string would end at.
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b+c&d=e?f/g:h", "a%20b%2Bc%26d%3De%3Ff%2Fg%3Ah"},
        {"%", "%25"},
        {"*!'()", "%2A%21%27%28%29"},
        {"é€", "%C3%A9%E2%82%AC"},  // byte by byte
        {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
    };
    for (const Case& c : cases) EXPECT_EQ(percent_encode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace torvane
