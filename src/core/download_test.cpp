#include "core/download.h"

#include <gtest/gtest.h>

#include "fakes/fake_server.h"
#include "fakes/test_env.h"

namespace torvane {
namespace {


TEST(DownloadFile, OnlyCompleteVerifiedBodiesReachTheFinalPath) {
    fakes::FakeServer server;
    std::string body(200000, 'b');
    server.serve("/ok", body, "application/octet-stream");
    server.serve_truncated("/cut", body.substr(0, 1000), body.size());
    server.serve("/gone", "x", "text/plain", 404);
    fakes::TempDir tmp;
    auto client = *HttpClient::create();
    struct Case {
        const char* path;
        DownloadCheck check;
        bool ok;
    } cases[] = {
        {"/ok", {}, true},
        {"/ok", {sha1_hex(body), body.size(), "x"}, true},
        {"/ok", {std::string(40, '0'), std::nullopt, "hash invalide pour f (fichier corrompu)"}, false},
        {"/ok", {std::nullopt, 5, "taille"}, false},
        {"/cut", {}, false},
        {"/gone", {}, false},
    };
    for (const auto& c : cases) {
        fs::path target = tmp / "sub" / "f.jar";
        fs::remove(target);
        auto r = download_file(client, server.url() + c.path, target, c.check);
        EXPECT_EQ(r.has_value(), c.ok) << c.path << (r ? "" : r.error().message);
        EXPECT_EQ(fs::exists(target), c.ok) << c.path;
        if (!r && (c.check.sha1 || c.check.size)) {  // a digest or size mismatch: the caller's text
            EXPECT_EQ(r.error().message, c.check.mismatch_message);
        }
        EXPECT_FALSE(fakes::has_temp_files(tmp.path())) << c.path;
    }
}

TEST(DownloadFile, ReportsChunksWithTheAnnouncedLength) {
    fakes::FakeServer server;
    server.serve("/known", std::string(300000, 'k'), "application/octet-stream");
    server.serve_chunked("/unknown", std::string(300000, 'u'));
    fakes::TempDir tmp;
    auto client = *HttpClient::create();
    for (const char* path : {"/known", "/unknown"}) {
        uint64_t last = 0;
        std::optional<uint64_t> total;
        ASSERT_TRUE(download_file(client, server.url() + path, tmp / path, {}, [&](uint64_t got, std::optional<uint64_t> t) {
            last = got;
            total = t;
        }));
        EXPECT_EQ(last, 300000u);
        EXPECT_EQ(total.has_value(), std::string(path) == "/known");
    }
    fs::path kept;
    {
        auto temp = download_to_temp(client, server.url() + "/known", tmp / "archive.tar.gz");
        ASSERT_TRUE(temp);
        EXPECT_EQ(fs::file_size(temp->path()), 300000u);
        kept = temp->path();
    }
    EXPECT_FALSE(fs::exists(kept));  // the temporary goes with its TempFile
}

}  // namespace
}  // namespace torvane
