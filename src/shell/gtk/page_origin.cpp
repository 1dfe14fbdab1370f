/*
 * Maps request paths of the embedded page to a resource and content type, and decides by string
 * comparison alone whether a URL belongs to that page's origin.
 */
#include "shell/gtk/page_origin.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace torvane {

namespace {

constexpr std::string_view RESOURCE_DIR = "/net/torvane/launcher/page";

bool equal_no_case(std::string_view a, std::string_view b) {
    // The size test must come first: this form of std::equal would read past the end of a shorter
    // `b`.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

PageFile page_file_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> files = {{
        {"/index.html", "text/html; charset=utf-8"},
        {"/app.js", "text/javascript; charset=utf-8"},
        {"/style.css", "text/css; charset=utf-8"},
    }};
    for (const auto& [name, type] : files) {
        if (path == name) return {std::string(RESOURCE_DIR) + std::string(name), type};
    }
    return {std::string(RESOURCE_DIR) + "/index.html", files[0].second};
}

bool is_page_origin(std::string_view url) {
    size_t colon = url.find(':');
    if (colon == std::string_view::npos || !equal_no_case(url.substr(0, colon), PAGE_SCHEME)) return false;
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return false;
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    return equal_no_case(authority, PAGE_HOST);
}

}  // namespace torvane
