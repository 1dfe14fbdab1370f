#include "auth/token_chain.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "auth/oauth.h"
#include "auth/utf8_text.h"
#include "core/json.h"

namespace torvane {
namespace {

// Request bodies are plain nlohmann::json: its objects keep members in ascending byte order of
// their names, which is the order the services are sent.
using SortedJson = nlohmann::json;

std::string dump_sorted(const SortedJson& value) { return value.dump(-1, ' ', false, SortedJson::error_handler_t::replace); }

// Decodes a service answer. The reader's own message may quote what it read last, which can be a
// piece of a token: that part is dropped.
Result<Json> decode(std::string_view body) {
    auto parsed = parse_json(body);
    if (parsed) return parsed;
    std::string message = parsed.error().message;
    if (size_t quote = message.find("; last read:"); quote != std::string::npos) message.erase(quote);
    return Error(std::move(message));
}

// The member `key` of an object when it is a string.
const std::string* string_member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

// DisplayClaims → xui → [0] → uhs.
const std::string* user_hash(const Json& answer) {
    if (!answer.is_object()) return nullptr;
    auto claims = answer.find("DisplayClaims");
    if (claims == answer.end() || !claims->is_object()) return nullptr;
    auto xui = claims->find("xui");
    if (xui == claims->end() || !xui->is_array() || xui->empty()) return nullptr;
    return string_member((*xui)[0], "uhs");
}

Result<Json> post_form(const HttpClient& client, const std::string& url,
                       const std::vector<std::pair<std::string, std::string>>& pairs) {
    HttpResponse response = TRY(client.send(HttpRequest::post_form(url, pairs)));
    return decode(response.body);
}

std::string xsts_error_text(uint64_t xerr) {
    switch (xerr) {
        case 2148916233u: return "Ce compte Microsoft n'a pas de compte Xbox.";
        case 2148916238u: return "Compte enfant — il faut l'ajouter à une famille.";
        default: return "Xbox/XSTS a refusé le compte.";
    }
}

constexpr size_t LOGIN_BODY_SHOWN = 300;

// Xbox Live user token and user hash.
struct XblUser {
    std::string token;
    std::string uhs;
};

Result<XblUser> authenticate_xbox_user(const HttpClient& client, const Endpoints& endpoints,
                                       std::string_view ms_access_token) {
    SortedJson body = {
        {"Properties",
         {{"AuthMethod", "RPS"}, {"SiteName", XBL_SITE_NAME}, {"RpsTicket", std::string(ms_access_token)}}},
        {"RelyingParty", XBL_RELYING_PARTY},
        {"TokenType", "JWT"},
    };
    std::string url = endpoints.xbl + "/user/authenticate";
    HttpResponse response = TRY(client.send(HttpRequest::post_json(url, dump_sorted(body))));
    TRY_VOID(check_status(response.status, url));
    Json answer = TRY(decode(response.body));
    const std::string* token = string_member(answer, "Token");
    if (token == nullptr) return Error("Xbox Live échec");
    const std::string* uhs = user_hash(answer);
    if (uhs == nullptr) return Error("uhs manquant");
    return XblUser{*token, *uhs};
}

// XSTS token, and the user hash to sign the Minecraft login with.
Result<XblUser> authorize_xsts(const HttpClient& client, const Endpoints& endpoints, const XblUser& user) {
    SortedJson body = {
        {"Properties", {{"SandboxId", "RETAIL"}, {"UserTokens", SortedJson::array({user.token})}}},
        {"RelyingParty", MC_RELYING_PARTY},
        {"TokenType", "JWT"},
    };
    HttpResponse response =
        TRY(client.send(HttpRequest::post_json(endpoints.xsts + "/xsts/authorize", dump_sorted(body))));
    Json answer = TRY(decode(response.body));
    if (answer.is_object()) {
        auto xerr = answer.find("XErr");
        if (xerr != answer.end() && xerr->is_number_unsigned()) return Error(xsts_error_text(xerr->get<uint64_t>()));
    }
    const std::string* token = string_member(answer, "Token");
    if (token == nullptr) return Error("XSTS échec");
    const std::string* uhs = user_hash(answer);
    return XblUser{*token, uhs != nullptr ? *uhs : user.uhs};
}

// A Minecraft access token and when it stops being accepted.
struct McToken {
    std::string token;
    std::chrono::system_clock::time_point expires_at;
};

// expires_in of the login answer; a value that is not a number means the usual lifetime. A
// negative one means expired already; more than a year is taken as a year.
std::chrono::seconds token_lifetime(const Json& answer) {
    auto it = answer.find("expires_in");
    if (it == answer.end() || !it->is_number()) return MC_TOKEN_DEFAULT_LIFETIME;
    const double seconds = std::clamp(it->get<double>(), 0.0, 365.0 * 24 * 3600);
    return std::chrono::seconds(static_cast<int64_t>(seconds));
}

Result<McToken> login_with_xbox(const HttpClient& client, const Endpoints& endpoints, const XblUser& xsts) {
    SortedJson body = {{"identityToken", "XBL3.0 x=" + xsts.uhs + ";" + xsts.token}};
    HttpRequest request =
        HttpRequest::post_json(endpoints.mc_services + "/authentication/login_with_xbox", dump_sorted(body));
    request.header("Accept", "application/json");
    // The lifetime counts from the question, so the token is never thought good for longer than it is.
    const auto asked_at = std::chrono::system_clock::now();

    BodyCollector sink(client.options().max_body_bytes);
    auto sent = client.stream(request, sink);
    if (!sent && !sink.status()) return std::move(sent).error();
    if (!sent) sink.body().clear();  // the answer came but its body could not be read whole
    long status = *sink.status();
    std::string text = utf8_lossy(sink.body());

    if (status < 200 || status > 299) {
        return Error::quoting_answer("login_with_xbox " + std::to_string(status) + " — ",
                                     first_scalars(text, LOGIN_BODY_SHOWN));
    }
    auto answer = parse_json(text);
    if (!answer) return Error("réponse Minecraft illisible");
    const std::string* token = string_member(*answer, "access_token");
    if (token == nullptr) return Error("token Minecraft manquant");
    return McToken{*token, asked_at + token_lifetime(*answer)};
}

Result<Account> fetch_profile(const HttpClient& client, const Endpoints& endpoints, McToken mc_token) {
    HttpRequest request = HttpRequest::get(endpoints.mc_services + "/minecraft/profile");
    request.bearer(mc_token.token);
    HttpResponse response = TRY(client.send(request));
    Json answer = TRY(decode(response.body));
    // An account without the game has a profile answer without a name.
    const std::string* name = string_member(answer, "name");
    if (name == nullptr) return Error("Ce compte ne possède pas Minecraft (Java Edition).");
    const std::string* id = string_member(answer, "id");
    return Account{*name, id != nullptr ? *id : std::string(), std::move(mc_token.token), mc_token.expires_at};
}

}  // namespace

Result<MsTokens> exchange_code(const HttpClient& client, const Endpoints& endpoints, std::string_view code) {
    Json answer = TRY(post_form(client, token_endpoint(endpoints),
                                {{"client_id", endpoints.client_id},
                                 {"grant_type", "authorization_code"},
                                 {"code", std::string(code)},
                                 {"redirect_uri", redirect_uri(endpoints)},
                                 {"scope", OAUTH_SCOPE}}));
    if (const std::string* description = string_member(answer, "error_description")) {
        return Error::quoting_answer("Auth Microsoft: ", *description);
    }
    const std::string* access = string_member(answer, "access_token");
    if (access == nullptr) return Error("access_token manquant");
    const std::string* refresh = string_member(answer, "refresh_token");
    return MsTokens{*access, refresh != nullptr ? *refresh : std::string()};
}

Result<MsTokens> refresh_ms_token(const HttpClient& client, const Endpoints& endpoints,
                                  std::string_view refresh_token) {
    Json answer = TRY(post_form(client, token_endpoint(endpoints),
                                {{"client_id", endpoints.client_id},
                                 {"grant_type", "refresh_token"},
                                 {"refresh_token", std::string(refresh_token)},
                                 {"scope", OAUTH_SCOPE}}));
    const std::string* access = string_member(answer, "access_token");
    if (access == nullptr) return Error("refresh échoué");
    const std::string* refresh = string_member(answer, "refresh_token");
    return MsTokens{*access, refresh != nullptr ? *refresh : std::string(refresh_token)};
}

Result<Account> login_chain(const HttpClient& client, const Endpoints& endpoints, std::string_view ms_access_token) {
    XblUser user = TRY(authenticate_xbox_user(client, endpoints, ms_access_token));
    XblUser xsts = TRY(authorize_xsts(client, endpoints, user));
    McToken mc_token = TRY(login_with_xbox(client, endpoints, xsts));
    return fetch_profile(client, endpoints, std::move(mc_token));
}

}  // namespace torvane
