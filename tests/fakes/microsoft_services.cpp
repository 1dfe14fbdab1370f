/*
 * Plays the Microsoft, Xbox and Minecraft sign-in services on a FakeServer. A sign-in passes
 * through token, xbl, xsts, login and profile, and from xbl on each step accepts only a token that
 * issue recorded for the step before. Requests to these five enter through handle, which can hold
 * them back or send a preset reply before the real step runs. The browser page and its form are
 * served separately and end in a redirect with a code or an error. m_mutex guards the shared
 * state, since handlers and the test run on different threads.
 */
#include "fakes/microsoft_services.h"

#include <cctype>

#include "core/json.h"

namespace torvane::fakes {
namespace {

void answer(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(dump_compact(body), "application/json");
}

// The string at `pointer` in a JSON request body, or "".
std::string string_at(const std::string& body, const char* pointer) {
    auto json = parse_json(body);
    if (!json) return "";
    Json::json_pointer p(pointer);
    // Tested before indexing, because operator[] on a mutable document would add a missing member.
    // Callers can treat "" as a wrong token, since issue never makes an empty one.
    if (!json->contains(p) || !(*json)[p].is_string()) return "";
    return (*json)[p].get<std::string>();
}

}  // namespace

MicrosoftServices::MicrosoftServices(FakeServer& server, std::string name, std::string uuid)
    : m_server(server), m_name(std::move(name)), m_uuid(std::move(uuid)) {
    for (Route route : {Route::Token, Route::Xbl, Route::Xsts, Route::Login, Route::Profile}) {
        std::string method = route == Route::Profile ? "GET" : "POST";
        m_server.route(method, path(route),
                       [this, route](const httplib::Request& req, httplib::Response& res) { handle(route, req, res); });
    }
    m_server.route("GET", "/oauth20_authorize.srf",
                   [this](const httplib::Request& req, httplib::Response& res) { authorize_page(req, res); });
    m_server.route("POST", "/oauth20_authorize.srf",
                   [this](const httplib::Request& req, httplib::Response& res) { authorize_submit(req, res); });
}

// The handlers capture this, so the server must stop before the members go. Holds are lifted
// first, as stopping could otherwise wait for a handler that nobody releases any more. The server
// is then stopped for its other users too.
MicrosoftServices::~MicrosoftServices() {
    {
        std::lock_guard lock(m_mutex);
        m_held_routes.clear();
    }
    m_held_changed.notify_all();
    m_server.stop();
}

// Affects requests that reach handle from now on; one already past the check there goes through.
void MicrosoftServices::hold(Route route) {
    std::lock_guard lock(m_mutex);
    m_held_routes.insert(route);
}

void MicrosoftServices::release(Route route) {
    {
        std::lock_guard lock(m_mutex);
        m_held_routes.erase(route);
    }
    m_held_changed.notify_all();
}

// Counts the requests waiting at this moment, not all that were ever held, so call it before
// release. Returns false if the limit passes with fewer than count waiting.
bool MicrosoftServices::wait_held(Route route, size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_held_changed.wait_for(lock, limit, [&] { return m_held_requests[route] >= count; });
}

const char* MicrosoftServices::path(Route route) {
    switch (route) {
        case Route::Token: return "/oauth20_token.srf";
        case Route::Xbl: return "/user/authenticate";
        case Route::Xsts: return "/xsts/authorize";
        case Route::Login: return "/authentication/login_with_xbox";
        case Route::Profile: return "/minecraft/profile";
    }
    return "";
}

// A preset reply replaces the whole step: no token is checked or issued while it is set. An empty
// optional brings the normal behaviour back.
void MicrosoftServices::set_reply(Route route, std::optional<Reply> reply) {
    std::lock_guard lock(m_mutex);
    if (reply) {
        m_replies[route] = std::move(*reply);
    } else {
        m_replies.erase(route);
    }
}

void MicrosoftServices::send_refresh_token(bool send) {
    std::lock_guard lock(m_mutex);
    m_send_refresh = send;
}

void MicrosoftServices::set_minecraft_token_lifetime(std::optional<int> seconds) {
    std::lock_guard lock(m_mutex);
    m_mc_lifetime = seconds;
}

void MicrosoftServices::set_profile(std::string name, std::string uuid) {
    std::lock_guard lock(m_mutex);
    m_name = std::move(name);
    m_uuid = std::move(uuid);
}

std::vector<RecordedRequest> MicrosoftServices::requests(Route route) const {
    std::vector<RecordedRequest> out;
    for (RecordedRequest& r : m_server.requests()) {
        if (r.path == path(route)) out.push_back(std::move(r));
    }
    return out;
}

std::vector<std::string> MicrosoftServices::issued_tokens() const {
    std::lock_guard lock(m_mutex);
    return m_issued_order;
}

std::string MicrosoftServices::last_refresh_token() const {
    std::lock_guard lock(m_mutex);
    return m_last_refresh;
}

std::string MicrosoftServices::minecraft_token() const {
    std::lock_guard lock(m_mutex);
    return m_last_mc;
}

// The caller must hold m_mutex. The counter is shared by all kinds, so no two tokens are alike:
// starting from 0, a full sign-in gets ms-access.1, ms-refresh.2, xbl.3, xsts.4 and mc.5, each
// with the same tail. Tokens are filed by kind, so one of another kind is refused.
std::string MicrosoftServices::issue(const std::string& kind) {
    // Long and distinctive, so that a leak is easy to spot in any output.
    std::string token = kind + "." + std::to_string(++m_counter) + ".Zx9Qm4TnVb7LpR2sWc8YeK3hJd6FgA";
    m_issued[kind].insert(token);
    m_issued_order.push_back(token);
    return token;
}

// The lock is taken in a block of its own because the steps below lock m_mutex themselves. A held
// request raises its count and notifies, which wakes wait_held; the wait then gives up the lock,
// so that release can get in.
void MicrosoftServices::handle(Route route, const httplib::Request& req, httplib::Response& res) {
    {
        std::unique_lock lock(m_mutex);
        if (m_held_routes.contains(route)) {
            ++m_held_requests[route];
            m_held_changed.notify_all();
            m_held_changed.wait(lock, [&] { return !m_held_routes.contains(route); });
            --m_held_requests[route];
        }
        // Looked up after the wait, so a reply set while a request is held still applies to it.
        if (auto it = m_replies.find(route); it != m_replies.end()) {
            res.status = it->second.status;
            res.set_content(it->second.body, it->second.content_type);
            return;
        }
    }
    switch (route) {
        case Route::Token: return token(req, res);
        case Route::Xbl: return xbl(req, res);
        case Route::Xsts: return xsts(req, res);
        case Route::Login: return login(req, res);
        case Route::Profile: return profile(req, res);
    }
}

// Any non-empty code is granted, so a test can begin here without the browser page. A refresh
// token must have been issued before and stays usable after a newer one is sent.
void MicrosoftServices::token(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(m_mutex);
    std::string grant = req.get_param_value("grant_type");
    bool granted = false;
    if (grant == "authorization_code") {
        granted = !req.get_param_value("code").empty();
    } else if (grant == "refresh_token") {
        granted = m_issued["ms-refresh"].contains(req.get_param_value("refresh_token"));
    }
    if (!granted) {
        answer(res, 400,
               {{"error", "invalid_grant"}, {"error_description", "The provided value for the grant is not valid."}});
        return;
    }
    Json body = {{"token_type", "bearer"}, {"expires_in", 86400}, {"scope", req.get_param_value("scope")},
                 {"access_token", issue("ms-access")}};
    // When no refresh token is sent, m_last_refresh keeps the previous one.
    if (m_send_refresh) {
        m_last_refresh = issue("ms-refresh");
        body["refresh_token"] = m_last_refresh;
    }
    body["user_id"] = "a1b2c3d4e5f60718";
    answer(res, 200, body);
}

void MicrosoftServices::xbl(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(m_mutex);
    // The ticket is compared whole, so an access token with a prefix such as "d=" is refused.
    // operator[] gives an empty set if none was issued yet.
    if (!m_issued["ms-access"].contains(string_at(req.body, "/Properties/RpsTicket"))) {
        res.status = 400;
        return;
    }
    answer(res, 200,
           {{"IssueInstant", "2026-01-01T00:00:00.0000000Z"},
            {"NotAfter", "2026-01-15T00:00:00.0000000Z"},
            {"Token", issue("xbl")},
            {"DisplayClaims", {{"xui", Json::array({{{"uhs", USER_HASH}}})}}}});
}

void MicrosoftServices::xsts(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(m_mutex);
    if (!m_issued["xbl"].contains(string_at(req.body, "/Properties/UserTokens/0"))) {
        // XErr is above 2147483647, so a client has to read it into something wider than a signed
        // 32-bit integer.
        answer(res, 401, {{"Identity", "0"}, {"XErr", 2148916227u}, {"Message", ""}, {"Redirect", ""}});
        return;
    }
    answer(res, 200,
           {{"IssueInstant", "2026-01-01T00:00:00.0000000Z"},
            {"NotAfter", "2026-01-01T16:00:00.0000000Z"},
            {"Token", issue("xsts")},
            {"DisplayClaims", {{"xui", Json::array({{{"uhs", USER_HASH}}})}}}});
}

void MicrosoftServices::login(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(m_mutex);
    std::string identity = string_at(req.body, "/identityToken");
    std::string prefix = std::string("XBL3.0 x=") + USER_HASH + ";";
    // The identity must read "XBL3.0 x=<user hash>;<xsts token>", with the hash that xbl and xsts
    // returned. The prefix is tested first, which keeps substr within the string.
    if (!identity.starts_with(prefix) || !m_issued["xsts"].contains(identity.substr(prefix.size()))) {
        answer(res, 401, {{"path", "/authentication/login_with_xbox"}, {"errorMessage", "Invalid token"}});
        return;
    }
    m_last_mc = issue("mc");
    Json body = {{"username", "00000000-0000-0000-0000-000000000000"},
                 {"roles", Json::array()},
                 {"access_token", m_last_mc},
                 {"token_type", "Bearer"}};
    if (m_mc_lifetime) body["expires_in"] = *m_mc_lifetime;
    answer(res, 200, body);
}

void MicrosoftServices::profile(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(m_mutex);
    std::string auth = req.get_header_value("Authorization");
    // "Bearer " has seven characters, so the token starts at index 7; the comparison is
    // case-sensitive.
    if (!auth.starts_with("Bearer ") || !m_issued["mc"].contains(auth.substr(7))) {
        answer(res, 401, {{"path", "/minecraft/profile"}, {"errorType", "UNAUTHORIZED"}, {"error", "UNAUTHORIZED"}});
        return;
    }
    answer(res, 200, {{"id", m_uuid}, {"name", m_name}, {"skins", Json::array()}, {"capes", Json::array()}});
}

void MicrosoftServices::authorize_page(const httplib::Request& req, httplib::Response& res) {
    const std::string desktop = m_server.url() + "/oauth20_desktop.srf";
    if (req.get_param_value("redirect_uri") != desktop || req.get_param_value("response_type") != "code") {
        res.status = 400;
        res.set_content("redirect_uri or response_type not accepted", "text/plain");
        return;
    }
    std::string name;
    {
        std::lock_guard lock(m_mutex);
        name = m_name;
    }
    // The only value written into the page is the player name the fake was given, kept to
    // letters, digits and underscores, as player names are.
    std::string shown;
    // The name goes into the HTML unescaped, so markup characters must not get through: "Al<ex>_1"
    // is shown as "Alex_1". The cast is needed because isalnum is undefined for negative char
    // values.
    for (char c : name) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') shown += c;
    }
    res.set_content(R"(<!DOCTYPE html>
<html lang="fr"><head><meta charset="UTF-8"><title>Connexion Microsoft</title>
<style>
  body { font-family: sans-serif; background: #f2f2f2; margin: 0; }
  form { background: #fff; width: 360px; margin: 80px auto; padding: 32px; box-shadow: 0 2px 6px #0003; }
  h1 { font-size: 22px; margin: 0 0 16px; }
  p { color: #555; font-size: 14px; }
  button { font-size: 16px; padding: 10px 18px; margin-top: 16px; width: 100%; }
  #accept { background: #0067b8; color: #fff; border: 0; }
</style></head>
<body><form method="post" action="/oauth20_authorize.srf">
  <h1>Connexion (démonstration)</h1>
  <p>Service factice local : aucun mot de passe, aucun compte réel.</p>
  <p>Joueur : <b>)" + shown + R"(</b></p>
  <button id="accept" name="answer" value="accept" type="submit" autofocus>Se connecter</button>
  <button id="refuse" name="answer" value="refuse" type="submit">Refuser</button>
</form></body></html>
)",
                    "text/html; charset=utf-8");
}

// Reads the "answer" field set by the page's two buttons. Everything but "accept", a missing field
// included, counts as a refusal. Codes are numbered, so repeated sign-ins get different ones, and
// the lock is needed only for that counter. The outcome travels in the query string of the
// redirect.
void MicrosoftServices::authorize_submit(const httplib::Request& req, httplib::Response& res) {
    std::string target = m_server.url() + "/oauth20_desktop.srf";
    if (req.get_param_value("answer") == "accept") {
        std::lock_guard lock(m_mutex);
        target += "?code=M.demo." + std::to_string(++m_codes);
    } else {
        target += "?error=access_denied";
    }
    res.set_redirect(target, 302);
}

}  // namespace torvane::fakes
