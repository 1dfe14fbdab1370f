#pragma once

#include <string>
#include <string_view>

namespace torvane {

// The page is served by the program itself under this scheme and host; nothing else may load in
// the main window.
inline constexpr std::string_view PAGE_SCHEME = "torvane";
inline constexpr std::string_view PAGE_HOST = "launcher";
inline constexpr std::string_view PAGE_URL = "torvane://launcher/";

struct PageFile {
    std::string resource;           // path in the program's resources
    std::string_view content_type;  // with its charset
};

// The embedded file answering a request path of the page's origin. "/index.html", "/app.js" and
// "/style.css" answer themselves; every other path answers index.html.
PageFile page_file_for(std::string_view path);

// The resource path of the bridge script and of the window icon.
inline constexpr const char* BRIDGE_RESOURCE = "/net/torvane/launcher/bridge.js";
inline constexpr const char* ICON_RESOURCE = "/net/torvane/launcher/icon.png";

// True when `url` belongs to the page's own origin (scheme and host compared without case, no
// port, no user information).
bool is_page_origin(std::string_view url);

}  // namespace torvane
