#pragma once

#include <string>
#include <string_view>

#include "core/endpoints.h"

namespace torvane {

// Values of the Microsoft desktop sign-in that only name a host. They are fixed by the outside
// services, so they stay the same when an endpoint is redirected to a mirror or a test server.
inline constexpr const char* OAUTH_SCOPE = "service::user.auth.xboxlive.com::MBI_SSL";
inline constexpr const char* XBL_SITE_NAME = "user.auth.xboxlive.com";
inline constexpr const char* XBL_RELYING_PARTY = "http://auth.xboxlive.com";
inline constexpr const char* MC_RELYING_PARTY = "rp://api.minecraftservices.com/";

// The three addresses on the Microsoft account login host (they follow its override).
std::string authorize_endpoint(const Endpoints& endpoints);  // …/oauth20_authorize.srf
std::string token_endpoint(const Endpoints& endpoints);      // …/oauth20_token.srf
std::string redirect_uri(const Endpoints& endpoints);        // …/oauth20_desktop.srf

// "{authorize}?client_id=…&response_type=code&redirect_uri=…&scope=…&prompt=select_account".
// No state and no PKCE: the desktop redirect never leaves the login host.
std::string build_authorize_url(const Endpoints& endpoints);

// Copies A–Z, a–z, 0–9 and "-._~"; every other byte becomes "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

}  // namespace torvane
