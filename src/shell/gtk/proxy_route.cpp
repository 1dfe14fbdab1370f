/*
 * Builds a proxy route from the variables that the caller's `lookup` returns. A scheme's own
 * variable wins over the one for all schemes; the bypass list is split next, and the proxies are
 * stored last.
 */
#include "shell/gtk/proxy_route.h"

#include <string_view>

namespace torvane {

namespace {

// The first of `names` that is set and not empty.
std::optional<std::string> first_set(const std::function<const char*(const char*)>& lookup,
                                     std::initializer_list<const char*> names) {
    for (const char* name : names) {
        const char* value = lookup(name);
        if (value != nullptr && *value != '\0') return std::string(value);
    }
    return std::nullopt;
}

std::string with_scheme(std::string proxy) {
    return proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
}

std::string trimmed(std::string_view s) {
    const auto begin = s.find_first_not_of(" \t");
    // A blank entry has to leave here, since substr throws when its start is npos.
    if (begin == std::string_view::npos) return {};
    const auto end = s.find_last_not_of(" \t");
    return std::string(s.substr(begin, end - begin + 1));
}

}  // namespace

ProxyRoute proxy_route_from_env(const std::function<const char*(const char*)>& lookup) {
    ProxyRoute route;
    auto all = first_set(lookup, {"all_proxy", "ALL_PROXY"});
    auto http = first_set(lookup, {"http_proxy"});
    auto https = first_set(lookup, {"https_proxy", "HTTPS_PROXY"});
    if (!http) http = all;
    if (!https) https = all;
    if (!http && !https) return route;

    std::string bypass = first_set(lookup, {"no_proxy", "NO_PROXY"}).value_or("");
    // With "a, b" (size 4) `start` goes 0, 2, 5: the last entry ends at the size, and comma + 1
    // then ends the loop.
    for (size_t start = 0; start <= bypass.size();) {
        size_t comma = bypass.find(',', start);
        if (comma == std::string::npos) comma = bypass.size();
        std::string host = trimmed(std::string_view(bypass).substr(start, comma - start));
        // `direct` is still true and both proxies are unset here, though `bypass` may already hold
        // entries listed before the "*".
        if (host == "*") return route;  // every host is reached directly
        if (!host.empty()) route.bypass.push_back(std::move(host));
        start = comma + 1;
    }
    route.direct = false;
    if (http) route.http = with_scheme(*http);
    if (https) route.https = with_scheme(*https);
    return route;
}

}  // namespace torvane
