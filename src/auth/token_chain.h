#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "auth/account.h"
#include "core/endpoints.h"
#include "core/error.h"
#include "core/http_client.h"

namespace torvane {

// What the Microsoft token endpoint hands out.
struct MsTokens {
    std::string access_token;
    std::string refresh_token;  // empty when none was sent
};

// The token exchanges and the sign-in chain. Each blocks the calling thread for its requests,
// touches neither the disk nor the account slot, and fails with one French text that never holds
// a token. The services' answers are read as generic JSON: a member of the wrong type counts as
// absent.

// Authorization code → Microsoft tokens (refresh token empty when none was sent).
Result<MsTokens> exchange_code(const HttpClient& client, const Endpoints& endpoints, std::string_view code);

// Stored refresh token → new Microsoft tokens; the refresh token sent is kept when the answer
// carries no new one.
Result<MsTokens> refresh_ms_token(const HttpClient& client, const Endpoints& endpoints,
                                  std::string_view refresh_token);

// How long a Minecraft access token lasts when the login answer does not say (its expires_in).
inline constexpr std::chrono::seconds MC_TOKEN_DEFAULT_LIFETIME = std::chrono::hours(24);

// Microsoft access token → Xbox Live user token → XSTS token → Minecraft access token → profile.
// The account's expires_at is the time the Minecraft login was asked plus the answer's
// expires_in (seconds; MC_TOKEN_DEFAULT_LIFETIME when it is missing or not a number).
Result<Account> login_chain(const HttpClient& client, const Endpoints& endpoints, std::string_view ms_access_token);

}  // namespace torvane
