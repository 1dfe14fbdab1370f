// Sizes that the game's documents publish bound a download, but never beyond the cap on files.
#include <gtest/gtest.h>

#include <functional>

#include "core/download.h"
#include "fakes/game_mirror.h"
#include "fakes/test_env.h"
#include "install/test_support.h"

namespace torvane {
namespace {

using fakes::GameMirror;

constexpr uint64_t HUGE_SIZE = 1'000'000'000'000;

// A file published with a size of 10^12 bytes whose server announces more than the cap: the
// download is refused on the announced length, before a byte is written, with the cap's text.
TEST(PublishedSize, AHugePublishedSizeDoesNotLiftTheCap) {
    const std::string mixin = "libraries/net/fabricmc/sponge-mixin/0.16.5+mixin.0.8.7/sponge-mixin-0.16.5+mixin.0.8.7.jar";
    const std::string lwjgl = "libraries/org/lwjgl/lwjgl/3.4.1/lwjgl-3.4.1.jar";
    struct Case {
        std::string relative;
        std::function<void(GameMirror&)> publish_huge_size;
        std::string context;  // the step's words before the transfer's error
    } cases[] = {
        {GameMirror::CLIENT_JAR,
         [](GameMirror& g) { g.edit_version_document([](Json& d) { d["downloads"]["client"]["size"] = HUGE_SIZE; }); }, ""},
        {lwjgl,
         [&](GameMirror& g) {
             g.edit_version_document([&](Json& d) {
                 for (Json& lib : d["libraries"])
                     if (lib["downloads"]["artifact"].value("path", "") == lwjgl.substr(10)) lib["downloads"]["artifact"]["size"] = HUGE_SIZE;
             });
         },
         ""},
        {mixin,
         [](GameMirror& g) {
             g.edit_profile([](Json& p) {
                 for (Json& lib : p["libraries"])
                     if (lib.contains("size")) lib["size"] = HUGE_SIZE;
             });
         },
         "lib fabric net.fabricmc:sponge-mixin:0.16.5+mixin.0.8.7: "},
    };
    for (const auto& c : cases) {
        fakes::FakeServer server;
        GameMirror game(server);
        fakes::TempDir dir;
        Endpoints endpoints = Endpoints::defaults();
        for (std::string* e : {&endpoints.mojang_meta, &endpoints.assets, &endpoints.fabric_meta, &endpoints.fabric_maven})
            *e = server.url();
        c.publish_huge_size(game);
        // Announces one byte over the cap, sends 64 KiB and hangs up.
        const std::string url_path = game.file(c.relative).url_path;
        server.route("GET", url_path, [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(MAX_FILE_BYTES + 1, "application/octet-stream",
                                     [](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset >= (64u << 10)) return false;
                                         return sink.write(std::string(64u << 10, 'h').data(), 64u << 10);
                                     });
        });
        auto client = *HttpClient::create();
        testing::RecordingEvents events;
        auto r = testing::install(client, endpoints, Platform::macos(), dir / "root", events);
        ASSERT_FALSE(r) << c.relative;
        EXPECT_EQ(r.error().chain(), c.context + "response body too large for url (" + server.url() + url_path +
                                         "): more than " + std::to_string(MAX_FILE_BYTES) + " bytes")
            << c.relative;
        EXPECT_FALSE(fs::exists(dir / "root" / "game" / c.relative)) << c.relative;
        EXPECT_FALSE(testing::has_temp_files(dir / "root")) << c.relative;
    }
}

}  // namespace
}  // namespace torvane
