// The small parsers that turn outside text into paths or URLs: Maven coordinates, library rules,
// the sign-in redirect watcher, percent-encoding and the relative-path checks. The first byte
// picks the function; each checks the property the rest of the launcher relies on.
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "appsync/app_manifest.h"
#include "auth/authorization.h"
#include "auth/oauth.h"
#include "core/json.h"
#include "core/paths.h"
#include "install/library_rules.h"

using namespace torvane;

namespace {

constexpr std::string_view REDIRECT = "https://login.example.test/oauth20_desktop.srf";

bool unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The encoding holds only unreserved bytes and "%XX", and decodes back to the input.
void check_percent_encode(std::string_view text) {
    const std::string out = percent_encode(text);
    std::string back;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '%') {
            if (i + 2 >= out.size()) std::abort();
            const int hi = hex_value(out[i + 1]), lo = hex_value(out[i + 2]);
            if (hi < 0 || lo < 0) std::abort();
            back += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            if (!unreserved(out[i])) std::abort();
            back += out[i];
        }
    }
    if (back != text) std::abort();
}

// A Maven path is a plain text transform ("..:..:.." gives a climbing path): the installers
// keep only paths that pass is_confined_relative_path, and those stay below the libraries
// directory.
void check_maven_path(std::string_view coordinate) {
    const auto path = maven_path(coordinate);
    if (!path) return;
    if (!path->ends_with(".jar")) std::abort();
    if (!is_confined_relative_path(*path)) return;
    const std::string joined = (fs::path("/libraries") / *path).lexically_normal().string();
    if (!joined.starts_with("/libraries/")) std::abort();
}

// The watcher only ever stops navigations of the redirect itself, and sends at most one answer.
void check_redirect(std::string_view url) {
    const auto match = match_redirect(REDIRECT, url);
    if (match && !url.starts_with(REDIRECT)) std::abort();
    if (match && match->value.find('&') != std::string::npos) std::abort();
    auto answer = std::make_shared<AuthAnswer>();
    auto future = answer->receiver();
    NavigationWatcher watcher = redirect_watcher(std::string(REDIRECT), answer);
    const bool first = watcher(std::string(url));
    const bool second = watcher(std::string(url));
    // A navigation carrying a code or an error is cancelled, every time; any other loads.
    if (first != !match || second != !match) std::abort();
    if (match) {
        if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) std::abort();
        if (future.get() != *match) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 6) {
        case 0: check_percent_encode(text); break;
        case 1: check_maven_path(text); break;
        case 2:
            if (auto json = parse_json(text)) {
                for (const char* os : {"linux", "osx", "windows"}) (void)library_allowed(*json, os);
            }
            break;
        case 3: check_redirect(text); break;
        case 4:
            if (is_confined_relative_path(text)) {
                const std::string joined = (fs::path("/base") / std::string(text)).lexically_normal().string();
                if (!joined.starts_with("/base/")) std::abort();
            }
            break;
        case 5:
            if (is_plain_app_id(text) &&
                (text.find('/') != std::string_view::npos || text == "." || text == ".." || text.empty()))
                std::abort();
            if (is_confined_exec(text)) {
                const std::string joined = (fs::path("/apps/x") / std::string(text)).lexically_normal().string();
                if (!joined.starts_with("/apps/x/")) std::abort();
            }
            break;
    }
    return 0;
}
