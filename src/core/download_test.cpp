/*
 * Tests run real transfers from a local fake server through download_file and download_to_temp,
 * then inspect both the returned result and what is left on disk. The first two are tables of
 * cases: each case clears the target folder, downloads, and compares the outcome, error text and
 * files with what its row expects. The last follows the progress callback and the lifetime of a
 * temporary. Within a test, the server, client and temporary folder are shared by all its cases,
 * so the clearing step is what keeps cases independent.
 */
#include "core/download.h"

#include <gtest/gtest.h>

#include "fakes/fake_server.h"
#include "fakes/test_env.h"

namespace torvane {
namespace {


// Large bodies are written on a worker, small ones (up to 64 KiB announced) on the network
// thread: both are verified the same way, and neither is ever seen half-written.
TEST(DownloadFile, OnlyCompleteVerifiedBodiesReachTheFinalPath) {
    fakes::FakeServer server;
    // 200000 bytes is above the 64 KiB (65536) boundary and 3000 is below it, so the two bodies
    // take the two writing paths.
    std::string body(200000, 'b');
    std::string small(3000, 's');
    server.serve("/ok", body, "application/octet-stream");
    // The third argument is the full size while only the first 1000 bytes are given, so the
    // transfer ends short. The "/cut" case carries no digest or size, so the failure has to come
    // from the transfer itself.
    server.serve_truncated("/cut", body.substr(0, 1000), body.size());
    server.serve("/gone", "x", "text/plain", 404);
    server.serve("/small", small, "application/octet-stream");
    server.serve_truncated("/smallcut", small.substr(0, 1000), small.size());
    server.serve("/empty", "", "application/octet-stream");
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
        {"/small", {sha1_hex(small), small.size(), "x"}, true},
        {"/small", {std::string(40, '0'), std::nullopt, "hash invalide pour f (fichier corrompu)"}, false},
        {"/small", {std::nullopt, 2999, "taille"}, false},
        {"/smallcut", {}, false},
        {"/empty", {sha1_hex(""), 0, "x"}, true},
        {"/empty", {std::nullopt, 1, "taille"}, false},
    };
    for (const auto& c : cases) {
        fs::path target = tmp / "sub" / "f.jar";
        // Without this, a file placed by an earlier successful case would still be there, and the
        // checks that a failed case leaves neither file nor folder would fail.
        fs::remove_all(tmp / "sub");
        auto r = download_file(client, server.url() + c.path, target, c.check);
        EXPECT_EQ(r.has_value(), c.ok) << c.path << (r ? "" : r.error().message);
        EXPECT_EQ(fs::exists(target), c.ok) << c.path;
        EXPECT_EQ(fs::exists(tmp / "sub"), c.ok) << c.path << ": the folder comes only with its verified file";
        // Cases with an empty check, such as "/cut" and "/gone", fail for transport or status
        // reasons, so their text is not compared here.
        if (!r && (c.check.sha1 || c.check.size)) {  // a digest or size mismatch: the caller's text
            EXPECT_EQ(r.error().message, c.check.mismatch_message);
        }
        EXPECT_FALSE(fakes::has_temp_files(tmp.path())) << c.path;
    }
}

TEST(DownloadFile, LongerBodiesStopAtThePublishedSizeOrTheCap) {
    fakes::FakeServer server;
    // 4 << 20 is 4194304 bytes: four times the 1 << 20 cap used below, and far past the published
    // size of 6891.
    std::string big(4 << 20, 'g');
    server.serve("/announced", big, "application/octet-stream");
    server.serve_chunked("/unannounced", big, 64 << 10);
    fakes::TempDir tmp;
    auto client = *HttpClient::create();
    const std::string corrupt = "hash invalide pour mods/a.jar (fichier corrompu)";
    auto sized = [&](std::optional<uint64_t> size, uint64_t cap) {
        DownloadCheck check;
        check.size = size;
        check.max_size = cap;
        check.mismatch_message = corrupt;
        return check;
    };
    // The number in the text is the 1 << 20 cap written out, so this helper only fits the cases
    // that use that cap.
    auto too_large = [&](const char* path) {
        return "response body too large for url (" + server.url() + path + "): more than 1048576 bytes";
    };
    struct Case {
        const char* path;
        DownloadCheck check;
        std::string error;  // empty: accepted
        uint64_t most_received;
    } cases[] = {
        // A published size: a longer announced length fails before any byte is written, an
        // unannounced body as soon as it passes the size.
        {"/announced", sized(6891, MAX_FILE_BYTES), corrupt, 0},
        {"/unannounced", sized(6891, MAX_FILE_BYTES), corrupt, 6891},
        {"/announced", sized(big.size(), big.size()), "", big.size()},
        // A published size never lifts the cap: the smaller of the two holds.
        {"/announced", sized(1'000'000'000'000, 1 << 20), too_large("/announced"), 0},
        {"/unannounced", sized(1'000'000'000'000, 1 << 20), too_large("/unannounced"), 1 << 20},
        // No published size: the cap does the same, and the text names the address.
        {"/announced", sized(std::nullopt, 1 << 20), too_large("/announced"), 0},
        {"/unannounced", sized(std::nullopt, 1 << 20), too_large("/unannounced"), 1 << 20},
        {"/unannounced", sized(std::nullopt, big.size()), "", big.size()},
    };
    for (const auto& c : cases) {
        fs::path target = tmp / "mods" / "a.jar";
        fs::remove_all(tmp / "mods");
        // Keeps the last running count given to the progress callback. It stays 0 when the
        // callback is never called, which is how a row with most_received 0 shows that a body
        // refused on its announced length was not read.
        uint64_t received = 0;
        auto r = download_file(client, server.url() + c.path, target, c.check,
                               [&](uint64_t got, std::optional<uint64_t>) { received = got; });
        // Success is mapped to an empty string, so one comparison covers both outcomes: an
        // accepted row expects "", and an unexpected failure prints its message.
        EXPECT_EQ(r ? std::string() : r.error().message, c.error) << c.path;
        EXPECT_LE(received, c.most_received) << c.path << ": read past the allowed size";
        EXPECT_EQ(fs::exists(target), c.error.empty()) << c.path;
        EXPECT_FALSE(fakes::has_temp_files(tmp.path())) << c.path;
    }
    // Pins the default cap at 536870912 bytes, which applies to a check that sets no max_size of
    // its own.
    EXPECT_EQ(DownloadCheck().max_size, 512u << 20);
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
        // Both variables are overwritten on each call, so after the download they hold what the
        // final report said.
        ASSERT_TRUE(download_file(client, server.url() + path, tmp / path, {}, [&](uint64_t got, std::optional<uint64_t> t) {
            last = got;
            total = t;
        }));
        // The count is cumulative, not per chunk: the last report must equal the whole body of
        // 300000 bytes.
        EXPECT_EQ(last, 300000u);
        EXPECT_EQ(total.has_value(), std::string(path) == "/known");
    }
    // Declared outside the block so that the path can still be tested once the object owning the
    // file has been destroyed.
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
