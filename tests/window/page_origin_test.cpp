/*
 * Checks by table which bundled file and content type answer a page path, and which URLs count as
 * the launcher's own page. The checks do not stop at a failure, and each prints its input, so one
 * run shows every wrong row.
 */
#include "shell/gtk/page_origin.h"

#include <gtest/gtest.h>

namespace torvane {
namespace {

TEST(PageFiles, KnownPathsAnswerThemselvesAndEverythingElseIndex) {
    struct Case {
        const char* path;
        const char* resource;
        const char* type;
    };
    // Paths match whole and with case: "/APP.JS" and "/app.js/" both get the index page.
    // "/../bridge.js" gets it too, and no row expects an error or an empty answer.
    const Case cases[] = {
        {"/index.html", "/net/torvane/launcher/page/index.html", "text/html; charset=utf-8"},
        {"/app.js", "/net/torvane/launcher/page/app.js", "text/javascript; charset=utf-8"},
        {"/style.css", "/net/torvane/launcher/page/style.css", "text/css; charset=utf-8"},
        {"/", "/net/torvane/launcher/page/index.html", "text/html; charset=utf-8"},
        {"", "/net/torvane/launcher/page/index.html", "text/html; charset=utf-8"},
        {"/settings", "/net/torvane/launcher/page/index.html", "text/html; charset=utf-8"},
        {"/APP.JS", "/net/torvane/launcher/page/index.html", "text/html; charset=utf-8"},
        {"/app.js/", "/net/torvane/launcher/page/index.html", "text/html; charset=utf-8"},
        {"/../bridge.js", "/net/torvane/launcher/page/index.html", "text/html; charset=utf-8"},
        {"/icon.png", "/net/torvane/launcher/page/index.html", "text/html; charset=utf-8"},
    };
    for (const Case& c : cases) {
        PageFile file = page_file_for(c.path);
        EXPECT_EQ(file.resource, c.resource) << c.path;
        EXPECT_EQ(file.content_type, c.type) << c.path;
    }
}

TEST(PageOrigin, OnlyTheProgramsOwnSchemeAndHost) {
    const std::pair<const char*, bool> cases[] = {
        {"torvane://launcher/", true},
        {"torvane://launcher", true},
        {"torvane://launcher/index.html?x=1#top", true},
        {"TORVANE://Launcher/app.js", true},
        {"torvane://launcher.example.com/", false},
        {"torvane://launcher@example.com/", false},
        {"torvane://user@launcher/", false},
        {"torvane://launcher:80/", false},
        {"torvane:launcher/", false},
        {"torvane:///launcher/", false},
        {"https://launcher/", false},
        {"http://127.0.0.1:8080/", false},
        {"about:blank", false},
        {"data:text/html,<p>x</p>", false},
        {"", false},
    };
    for (const auto& [url, own] : cases) EXPECT_EQ(is_page_origin(url), own) << url;
}

}  // namespace
}  // namespace torvane
