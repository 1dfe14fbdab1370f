#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace torvane {

// The proxies libcurl takes from the environment, so that the web views (sign-in) and the
// downloads take the same route. libcurl reads http_proxy (lower case only), https_proxy or
// HTTPS_PROXY, all_proxy or ALL_PROXY for both schemes, and no_proxy or NO_PROXY; an empty value
// counts as unset, a proxy without a scheme is an HTTP proxy, and a no_proxy of "*" turns every
// proxy off.
struct ProxyRoute {
    bool direct = true;                  // no proxy at all
    std::optional<std::string> http;     // for http:// addresses
    std::optional<std::string> https;    // for https:// addresses
    std::vector<std::string> bypass;     // hosts, domains and addresses reached directly
};

// Reads the variables through `lookup` (std::getenv in the program).
ProxyRoute proxy_route_from_env(const std::function<const char*(const char*)>& lookup);

}  // namespace torvane
