// Requests that fail in a way that passes with time are tried again; the caller sees one answer.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <future>
#include <string>
#include <vector>

#include "core/download.h"
#include "core/http_client.h"
#include "fakes/fake_server.h"
#include "fakes/flaky_route.h"
#include "fakes/test_env.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using fakes::Failure;

// A body of `size` bytes that is not the same at every offset.
std::string body_of(size_t size) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7 + i / 251) % 256);
    return body;
}

// A client that waits 1 ms before its second try and gives up on a transfer after 1 s without
// data, logging to `dir`.
HttpClient quick_client(const fs::path& dir) {
    HttpClient::Options options;
    options.retry_base_ms = 1;
    options.stall_timeout_seconds = 1;
    options.log = Log::open(dir);
    return *HttpClient::create(options);
}

// The support log's retry lines.
std::vector<std::string> retry_lines(const fs::path& dir) {
    std::vector<std::string> lines;
    std::string text = fakes::read_text(dir / "launcher.log");
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (line.find(" http retry ") != std::string::npos) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Every transient failure, once: the caller gets the body as if nothing had failed, after one
// more request. Always: the fourth answer is the caller's, with the text one try would give; the
// three retries are logged with their cause and try.
TEST(HttpRetry, EachTransientFailureOnceOrAlways) {
    const std::string body = body_of(100 << 10);
    for (Failure failure : fakes::transient_failures()) {
        const std::string what = fakes::failure_name(failure);
        fakes::FlakyOptions flaky;
        flaky.stall = 2500ms;  // past the 1 s window, whatever curl rounds
        {
            fakes::FakeServer server;
            fakes::TempDir logs;
            fakes::serve_flaky(server, "/f", body, {failure}, flaky);
            HttpClient client = quick_client(logs.path());
            auto r = client.get(server.url() + "/f");
            ASSERT_TRUE(r) << what << ": " << r.error().chain();
            EXPECT_EQ(r->status, 200) << what;
            EXPECT_TRUE(r->body == body) << what << ": " << r->body.size() << " bytes";
            EXPECT_EQ(server.count("/f"), 2u) << what;
            EXPECT_EQ(retry_lines(logs.path()).size(), 1u) << what;
        }
        {
            fakes::FakeServer server;
            fakes::TempDir logs;
            fakes::serve_flaky(server, "/f", body, std::vector<Failure>(5, failure), flaky);
            HttpClient client = quick_client(logs.path());
            const std::string url = server.url() + "/f";
            auto r = client.get(url);
            EXPECT_EQ(server.count("/f"), 4u) << what;
            if (r) {
                // A status is the caller's to judge: that of the fourth answer, with its body.
                EXPECT_EQ(check_status(r->status, url).error().message.find(fakes::failure_text(failure)), 0u) << what;
                EXPECT_EQ(r->body, "not now") << what;
            } else {
                EXPECT_NE(r.error().message.find(fakes::failure_text(failure)), std::string::npos) << what << ": " << r.error().message;
                EXPECT_TRUE(r.error().unreachable) << what;
            }
            std::vector<std::string> lines = retry_lines(logs.path());
            ASSERT_EQ(lines.size(), 3u) << what;
            for (int i = 0; i < 3; ++i) {
                const std::string& line = lines[static_cast<size_t>(i)];
                EXPECT_NE(line.find("http retry GET " + url + " (try " + std::to_string(i + 2) + " of 4 in "), std::string::npos) << line;
            }
        }
    }
}

// Answers that another try would not change are taken at once; a POST is sent again only when
// it never reached the host.
TEST(HttpRetry, WhatIsNotTransientIsTriedOnce) {
    fakes::FakeServer server;
    fakes::serve_flaky(server, "/missing", "x", {Failure::Status404});
    fakes::serve_flaky(server, "/big", std::string(4096, 'b'), {});
    server.route("POST", "/token", [](const httplib::Request&, httplib::Response& res) {
        res.status = 503;
        res.set_content("busy", "text/plain");
    });
    fakes::TempDir logs;
    HttpClient::Options options;
    options.retry_base_ms = 1;
    options.max_body_bytes = 1024;
    options.log = Log::open(logs.path());
    HttpClient client = *HttpClient::create(options);

    auto missing = client.get(server.url() + "/missing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    auto big = client.get(server.url() + "/big");
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message, "response body too large");
    auto posted = client.send(HttpRequest::post_form(server.url() + "/token", {{"a", "b"}}));
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 503);
    EXPECT_EQ(server.count("/missing"), 1u);
    EXPECT_EQ(server.count("/big"), 1u);
    EXPECT_EQ(server.count("/token"), 1u);
    EXPECT_TRUE(retry_lines(logs.path()).empty());

    // A refused connection: nothing was sent, the POST too is tried four times.
    auto refused = client.send(HttpRequest::post_form(fakes::refused_url() + "/token", {{"a", "b"}}));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().unreachable);
    EXPECT_EQ(retry_lines(logs.path()).size(), 3u);
}

// "Retry-After: 2" makes the next try wait 2 s, not the 1 ms the client would wait on its own.
TEST(HttpRetry, RetryAfterIsHonoured) {
    fakes::FakeServer server;
    fakes::FlakyOptions flaky;
    flaky.retry_after = "2";
    fakes::serve_flaky(server, "/f", "done", {Failure::Status503}, flaky);
    fakes::TempDir logs;
    HttpClient client = quick_client(logs.path());
    const auto started = std::chrono::steady_clock::now();
    auto r = client.get(server.url() + "/f");
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "done");
    std::vector<std::string> lines = retry_lines(logs.path());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("(try 2 of 4 in 2000 ms): HTTP 503"), std::string::npos) << lines[0];
    EXPECT_GE(waited, 2s);
}

TEST(HttpRetry, RetryAfterValues) {
    char in_five_seconds[64];
    const std::time_t later = std::time(nullptr) + 5;
    std::tm utc{};
    gmtime_r(&later, &utc);
    std::strftime(in_five_seconds, sizeof in_five_seconds, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    EXPECT_EQ(retry_after_ms("2"), 2000);
    EXPECT_EQ(retry_after_ms(" 0 "), 0);
    EXPECT_EQ(retry_after_ms("3600"), 30000);
    EXPECT_EQ(retry_after_ms("99999999999"), 30000);
    EXPECT_EQ(retry_after_ms("Wed, 21 Oct 2015 07:28:00 GMT"), 0);  // past
    auto date = retry_after_ms(in_five_seconds);
    ASSERT_TRUE(date) << in_five_seconds;
    EXPECT_GE(*date, 3000);
    EXPECT_LE(*date, 5000);
    EXPECT_FALSE(retry_after_ms("soon"));
    EXPECT_FALSE(retry_after_ms(""));
}

// A body cut off halfway continues where it stopped when the server gave a validator and answers
// the Range with 206; otherwise it starts over. Either way the file is the published one.
TEST(HttpRetry, ACutBodyResumesOrStartsOver) {
    const std::string body = body_of(300 << 10);
    struct Case {
        const char* name;
        std::optional<std::string> etag, last_modified;
        bool ranges;
        std::string if_range;  // sent with the second request; empty: no Range at all
    };
    const Case cases[] = {
        {"strong ETag", "\"v1\"", std::nullopt, true, "\"v1\""},
        {"Last-Modified only", std::nullopt, "Wed, 21 Oct 2015 07:28:00 GMT", true, "Wed, 21 Oct 2015 07:28:00 GMT"},
        {"weak ETag and Last-Modified", "W/\"v1\"", "Wed, 21 Oct 2015 07:28:00 GMT", true, "Wed, 21 Oct 2015 07:28:00 GMT"},
        {"server ignores ranges", "\"v1\"", std::nullopt, false, "\"v1\""},
        {"no validator", std::nullopt, std::nullopt, true, ""},
    };
    DownloadCheck check;
    check.sha1 = sha1_hex(body);
    check.size = body.size();
    for (const Case& c : cases) {
        fakes::FakeServer server;
        fakes::TempDir dir;
        fakes::FlakyOptions flaky;
        flaky.etag = c.etag;
        flaky.last_modified = c.last_modified;
        flaky.ranges = c.ranges;
        fakes::serve_flaky(server, "/f.jar", body, {Failure::Reset}, flaky);
        HttpClient client = quick_client(dir.path());
        std::vector<std::pair<uint64_t, std::optional<uint64_t>>> progress;
        auto r = download_file(client, server.url() + "/f.jar", dir / "f.jar", check,
                               [&](uint64_t received, std::optional<uint64_t> announced) {
                                   progress.emplace_back(received, announced);
                               });
        ASSERT_TRUE(r) << c.name << ": " << r.error().chain();
        EXPECT_TRUE(fakes::read_text(dir / "f.jar") == body) << c.name;
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u) << c.name;
        const std::string range = requests[1].header("Range");
        if (c.if_range.empty()) {
            EXPECT_EQ(range, "") << c.name;
        } else {
            EXPECT_EQ(range, "bytes=" + std::to_string(body.size() / 2) + "-") << c.name;
            EXPECT_EQ(requests[1].header("If-Range"), c.if_range) << c.name;
        }
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back().first, body.size()) << c.name;
        EXPECT_FALSE(fakes::has_temp_files(dir.path())) << c.name;
    }
}

// A body whose digest does not match is fetched once more, past any cache, before the mismatch
// is the error.
TEST(HttpRetry, AMismatchedBodyIsFetchedOnceMore) {
    const std::string right = "the published jar";
    DownloadCheck check;
    check.sha1 = sha1_hex(right);
    check.mismatch_message = "hash invalide pour mods/a.jar (fichier corrompu)";
    for (bool once : {true, false}) {
        fakes::FakeServer server;
        auto asked = std::make_shared<std::atomic<int>>(0);
        server.route("GET", "/a.jar", [asked, once, right](const httplib::Request&, httplib::Response& res) {
            const bool bad = asked->fetch_add(1) == 0 || !once;
            res.set_content(bad ? right + "?" : right, "application/octet-stream");
        });
        fakes::TempDir dir;
        HttpClient client = quick_client(dir.path());
        auto r = download_file(client, server.url() + "/a.jar", dir / "a.jar", check);
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u) << once;
        EXPECT_EQ(requests[0].header("Cache-Control"), "");
        EXPECT_EQ(requests[1].header("Cache-Control"), "no-cache");
        if (once) {
            ASSERT_TRUE(r) << r.error().chain();
            EXPECT_EQ(fakes::read_text(dir / "a.jar"), right);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, check.mismatch_message);
            EXPECT_FALSE(fs::exists(dir / "a.jar"));
        }
        EXPECT_FALSE(fakes::has_temp_files(dir.path()));
    }
}

// A transfer waiting for its next try ends at once when cancelled or when the client goes.
TEST(HttpRetry, AWaitingTryEndsWhenCancelledOrTheClientGoes) {
    fakes::FakeServer server;
    fakes::FlakyOptions flaky;
    flaky.retry_after = "30";
    fakes::serve_flaky(server, "/f", "late", std::vector<Failure>(4, Failure::Status503), flaky);
    const std::string url = server.url() + "/f";
    for (bool cancel : {true, false}) {
        std::promise<Result<long>> ended;
        auto future = ended.get_future();
        {
            HttpClient client = *HttpClient::create();
            TransferId id = client.start(HttpRequest::get(url), std::make_shared<BodyCollector>(1024),
                                         [&](Result<long> r) { ended.set_value(std::move(r)); });
            while (server.count("/f") == 0) std::this_thread::sleep_for(5ms);
            if (cancel) {
                client.cancel(id);
                ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << "the cancelled try still waits";
            }
        }
        ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
        auto r = future.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "error sending request for url (" + url + "): " +
                                         (cancel ? "transfer cancelled" : "client stopped"));
        server.clear_log();
    }
}

}  // namespace
}  // namespace torvane
