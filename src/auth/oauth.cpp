/*
 * Derives the sign-in addresses from the configurable login host and assembles the authorization
 * query. Client id, redirect address and scope go through percent_encode, so a ':' or '&' inside
 * them cannot break the query apart.
 */
#include "auth/oauth.h"

namespace torvane {

std::string authorize_endpoint(const Endpoints& endpoints) { return endpoints.ms_login + "/oauth20_authorize.srf"; }
std::string token_endpoint(const Endpoints& endpoints) { return endpoints.ms_login + "/oauth20_token.srf"; }
// exchange_code sends this address again with the code, and OAuth requires both to match.
std::string redirect_uri(const Endpoints& endpoints) { return endpoints.ms_login + "/oauth20_desktop.srf"; }

std::string build_authorize_url(const Endpoints& endpoints) {
    return authorize_endpoint(endpoints) + "?client_id=" + percent_encode(endpoints.client_id) +
           "&response_type=code&redirect_uri=" + percent_encode(redirect_uri(endpoints)) +
           "&scope=" + percent_encode(OAUTH_SCOPE) + "&prompt=select_account";
}

std::string percent_encode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 0x7F: 0xC3 gives hex[12] and
    // hex[3], "%C3".
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    return out;
}

}  // namespace torvane
