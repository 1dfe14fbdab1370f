/*
 * Checks how proxy variables become a route: direct or not, a proxy for each scheme, and the hosts
 * that bypass it. Each row supplies its variables through a lookup function, so the real
 * environment plays no part.
 */
#include "shell/gtk/proxy_route.h"

#include <gtest/gtest.h>

#include <map>

namespace torvane {
namespace {

ProxyRoute route_of(const std::map<std::string, std::string>& env) {
    // An absent name gives null and an empty value gives "", so the table can test both. The
    // returned pointers point into env, which outlives the call.
    return proxy_route_from_env([&](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
}

TEST(ProxyRoute, FollowsTheVariablesLibcurlReads) {
    struct Case {
        std::map<std::string, std::string> env;
        bool direct;
        std::optional<std::string> http, https;
        std::vector<std::string> bypass;
    } cases[] = {
        {{}, true, {}, {}, {}},
        {{{"http_proxy", ""}, {"https_proxy", ""}}, true, {}, {}, {}},
        // libcurl ignores an upper-case HTTP_PROXY (it may come from a CGI request header).
        {{{"HTTP_PROXY", "http://p:1"}}, true, {}, {}, {}},
        {{{"http_proxy", "http://p:1"}}, false, "http://p:1", {}, {}},
        {{{"HTTPS_PROXY", "p:2"}}, false, {}, "http://p:2", {}},
        {{{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:1"}}, false, {}, "http://a:1", {}},
        {{{"ALL_PROXY", "socks5://s:3"}, {"http_proxy", "http://p:1"}}, false, "http://p:1", "socks5://s:3", {}},
        {{{"all_proxy", "http://s:3"}, {"no_proxy", " localhost, .corp.example ,,10.0.0.0/8 "}},
         false, "http://s:3", "http://s:3", {"localhost", ".corp.example", "10.0.0.0/8"}},
        {{{"http_proxy", "http://p:1"}, {"NO_PROXY", "intranet"}}, false, "http://p:1", {}, {"intranet"}},
        {{{"http_proxy", "http://p:1"}, {"no_proxy", "*"}}, true, {}, {}, {}},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message by its variables, as the rows have no titles.
        std::string shown;
        for (const auto& [k, v] : c.env) shown += k + "=" + v + " ";
        ProxyRoute r = route_of(c.env);
        EXPECT_EQ(r.direct, c.direct) << shown;
        EXPECT_EQ(r.http, c.http) << shown;
        EXPECT_EQ(r.https, c.https) << shown;
        EXPECT_EQ(r.bypass, c.bypass) << shown;
    }
}

}  // namespace
}  // namespace torvane
