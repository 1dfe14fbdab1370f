#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_server.h"

namespace torvane::fakes {

// Fake Microsoft account token endpoint, Xbox Live user authentication, XSTS and Minecraft
// services on one FakeServer, at the paths the launcher appends to its endpoints (point them all
// at server.url(), e.g. with IsolatedHome(server.url())). Like the real services, each step only
// accepts what an earlier step of this fake issued: any non-empty code, a refresh token it handed
// out, its own access, user and XSTS tokens. Every request is in the server's log. Thread-safe.
//
// It also serves the authorization page a person sees in the sign-in window: GET
// /oauth20_authorize.srf answers a plain HTML form; submitting it redirects (302) to the desktop
// redirect URI <server>/oauth20_desktop.srf with "?code=…", or with "?error=access_denied" when the
// person refuses. A redirect_uri other than that one is refused (400), as the real service does
// for an unregistered one.
//
//   FakeServer server;
//   MicrosoftServices ms(server);                          // player "Steve"
//   ms.set_reply(MicrosoftServices::Route::Xsts, {{.body = R"({"XErr":2148916233})"}});
//   ms.send_refresh_token(false);
class MicrosoftServices {
public:
    enum class Route { Token, Xbl, Xsts, Login, Profile };

    struct Reply {
        int status = 200;
        std::string body;
        std::string content_type = "application/json";
    };

    static constexpr const char* DEFAULT_NAME = "Steve";
    static constexpr const char* DEFAULT_UUID = "8667ba71b85a4004af54457a9734eed7";
    // The user hash both Xbox steps answer with.
    static constexpr const char* USER_HASH = "2535405290989452";

    explicit MicrosoftServices(FakeServer& server, std::string name = DEFAULT_NAME, std::string uuid = DEFAULT_UUID);
    // Lets every held request go, then stops the server: its handler threads call into this
    // object, so none may still run once it is gone.
    ~MicrosoftServices();
    MicrosoftServices(const MicrosoftServices&) = delete;
    MicrosoftServices& operator=(const MicrosoftServices&) = delete;

    // The path of a route ("/oauth20_token.srf", "/user/authenticate", "/xsts/authorize",
    // "/authentication/login_with_xbox", "/minecraft/profile").
    static const char* path(Route route);

    // Answers every request of `route` with `reply` instead of the normal answer (failures,
    // malformed or incomplete documents); nullopt brings the normal answer back.
    void set_reply(Route route, std::optional<Reply> reply);
    // Whether token answers carry a refresh_token (they do at first).
    void send_refresh_token(bool send);
    // The expires_in (seconds) of the Minecraft login answer, 86400 at first; nullopt leaves the
    // member out.
    void set_minecraft_token_lifetime(std::optional<int> seconds);
    // The player the profile answers with.
    void set_profile(std::string name, std::string uuid);

    // Keeps every request of `route` waiting before it is answered, until release(route): a
    // service that is slow to answer, so a test can act while a request is on its way.
    void hold(Route route);
    void release(Route route);
    // Waits at most `limit` until `count` requests of `route` are held; whether they are.
    bool wait_held(Route route, size_t count, std::chrono::milliseconds limit);

    // The requests of one route, in order.
    std::vector<RecordedRequest> requests(Route route) const;
    // Every token handed out so far (Microsoft access and refresh, Xbox, XSTS, Minecraft), so a
    // test can check that none of them shows where it must not.
    std::vector<std::string> issued_tokens() const;
    // The last refresh token handed out ("" before any).
    std::string last_refresh_token() const;
    // The last Minecraft access token handed out ("" before any).
    std::string minecraft_token() const;

private:
    void handle(Route route, const httplib::Request& req, httplib::Response& res);
    void token(const httplib::Request& req, httplib::Response& res);
    void xbl(const httplib::Request& req, httplib::Response& res);
    void xsts(const httplib::Request& req, httplib::Response& res);
    void login(const httplib::Request& req, httplib::Response& res);
    void profile(const httplib::Request& req, httplib::Response& res);
    void authorize_page(const httplib::Request& req, httplib::Response& res);
    void authorize_submit(const httplib::Request& req, httplib::Response& res);
    std::string issue(const std::string& kind);  // REQUIRES: m_mutex held

    FakeServer& m_server;
    mutable std::mutex m_mutex;
    std::string m_name;
    std::string m_uuid;
    bool m_send_refresh = true;
    std::optional<int> m_mc_lifetime = 86400;
    int m_counter = 0;
    int m_codes = 0;
    std::map<Route, Reply> m_replies;
    std::set<Route> m_held_routes;
    std::map<Route, size_t> m_held_requests;
    std::condition_variable m_held_changed;
    // Issued tokens by kind: "ms-access", "ms-refresh", "xbl", "xsts", "mc".
    std::map<std::string, std::set<std::string>> m_issued;
    std::vector<std::string> m_issued_order;
    std::string m_last_refresh;
    std::string m_last_mc;
};

}  // namespace torvane::fakes
