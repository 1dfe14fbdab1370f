#include "core/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fakes/fake_server.h"
#include "fakes/test_env.h"

namespace torvane {
namespace {

class CollectSink : public BodySink {
public:
    Result<void> on_head(long status, std::optional<uint64_t> length) override {
        this->status = status;
        this->length = length;
        ++heads;
        return ok();
    }
    Result<void> on_data(std::string_view chunk) override {
        body.append(chunk);
        ++chunks;
        return ok();
    }
    long status = 0;
    std::optional<uint64_t> length;
    std::string body;
    int heads = 0, chunks = 0;
};

TEST(HttpClient, SendsUserAgentAndReadsWholeBody) {
    fakes::FakeServer server;
    server.serve("/doc", "{\"a\":1}");
    auto client = HttpClient::create();
    ASSERT_TRUE(client);
    auto r = client->get(server.url() + "/doc");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"a\":1}");
    EXPECT_EQ(server.requests().at(0).header("User-Agent"), "TorvaneLauncher/0.1");
}

TEST(HttpClient, PostsFormsInOrderAndJsonWithHeaders) {
    fakes::FakeServer server;
    server.route("POST", "/token", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    auto client = *HttpClient::create();
    ASSERT_TRUE(client.send(HttpRequest::post_form(server.url() + "/token", {{"z", "1 2"}, {"a", "x/y:z"}})));
    ASSERT_TRUE(client.send(HttpRequest::post_json(server.url() + "/token", "{\"k\":1}").bearer("tok")));
    auto log = server.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].body, "z=1+2&a=x%2Fy%3Az");
    EXPECT_EQ(log[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(log[1].body, "{\"k\":1}");
    EXPECT_EQ(log[1].header("Content-Type"), "application/json");
    EXPECT_EQ(log[1].header("Authorization"), "Bearer tok");
}

TEST(HttpClient, StreamsChunkedAndAnnouncedBodies) {
    fakes::FakeServer server;
    std::string big(300000, 'x');
    server.serve("/known", big, "application/octet-stream");
    server.serve_chunked("/unknown", big, 1000);
    auto client = *HttpClient::create();
    CollectSink known, unknown;
    ASSERT_TRUE(client.stream(HttpRequest::get(server.url() + "/known"), known));
    ASSERT_TRUE(client.stream(HttpRequest::get(server.url() + "/unknown"), unknown));
    EXPECT_EQ(known.length, big.size());
    EXPECT_EQ(known.body, big);
    EXPECT_EQ(unknown.length, std::nullopt);
    EXPECT_EQ(unknown.body, big);
    EXPECT_EQ(unknown.heads, 1);
}

TEST(HttpClient, FollowsRedirectsAndReportsTheFinalStatus) {
    fakes::FakeServer server;
    server.route("GET", "/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new"); });
    server.serve("/new", "moved");
    auto client = *HttpClient::create();
    auto r = client.get(server.url() + "/old");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "moved");
}

TEST(HttpClient, RedirectsFromHttpsStayOnHttps) {
    struct Case {
        const char* url;
        const char* allowed;
    } cases[] = {
        {"https://login.example/oauth20_token.srf", "https"},
        {"HTTPS://login.example/x", "https"},
        {"http://127.0.0.1:8080/x", "http,https"},
        {"HTTP://mirror.example/x", "http,https"},
        {"not a url", "http,https"},
    };
    for (const auto& c : cases) EXPECT_STREQ(redirect_protocols(c.url), c.allowed) << c.url;

    // A plain-http origin still follows a redirect to https (here to a server that speaks no TLS).
    fakes::FakeServer server;
    std::string secure = "https://127.0.0.1:" + std::to_string(server.port()) + "/new";
    server.route("GET", "/old", [secure](const httplib::Request&, httplib::Response& res) { res.set_redirect(secure); });
    auto r = (*HttpClient::create()).get(server.url() + "/old");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.find("refused"), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find("SSL"), std::string::npos) << r.error().message;
}

TEST(HttpClient, TransportFailuresNameTheAddress) {
    auto client = *HttpClient::create();
    for (std::string url : {fakes::refused_url() + "/x", std::string("not a url"), std::string("file:///etc/passwd")}) {
        auto r = client.get(url);
        ASSERT_FALSE(r) << url;
        EXPECT_NE(r.error().message.find("error sending request for url (" + url + ")"), std::string::npos)
            << r.error().message;
    }
}

TEST(HttpClient, SinkErrorAbortsTheTransfer) {
    fakes::FakeServer server;
    server.serve("/f", std::string(100000, 'y'));
    struct Refuse : CollectSink {
        Result<void> on_data(std::string_view) override { return Error("disk full"); }
    } sink;
    auto r = (*HttpClient::create()).stream(HttpRequest::get(server.url() + "/f"), sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "disk full");
}

// A sink that writes to a stalled disk: it takes the first chunk only once released.
class StalledDiskSink : public CollectSink {
public:
    bool offloaded() const override { return true; }
    Result<void> on_data(std::string_view chunk) override {
        if (body.empty()) {
            std::unique_lock lock(m_mutex);
            m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_released; });
        }
        for (size_t i = 0; i < chunk.size(); ++i)
            if (chunk[i] != static_cast<char>((body.size() + i) % 251)) return Error("bytes out of order");
        return CollectSink::on_data(chunk);
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_released = false;
};

TEST(HttpClient, ASlowSinkHoldsUpNeitherOtherTransfersNorMemory) {
    fakes::FakeServer server;
    const size_t size = 64 << 20;
    auto sent = std::make_shared<std::atomic<size_t>>(0);
    server.route("GET", "/big", [sent, size](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(size, "application/octet-stream", [sent](size_t offset, size_t length, httplib::DataSink& sink) {
            std::string piece(std::min<size_t>(length, 64 << 10), '\0');
            for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((offset + i) % 251);
            *sent += piece.size();
            return sink.write(piece.data(), piece.size());
        });
    });
    server.serve("/doc", "{}");
    auto client = *HttpClient::create();
    auto slow = std::make_shared<StalledDiskSink>();
    PendingTransfer big = client.start(HttpRequest::get(server.url() + "/big"), slow);
    while (*sent == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    auto started = std::chrono::steady_clock::now();
    auto doc = client.get(server.url() + "/doc");
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(doc) << doc.error().message;
    EXPECT_LT(waited, std::chrono::seconds(15)) << "the document waited for a stalled disk";
    // The stalled transfer is paused rather than buffered in memory.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(*sent, size_t(32) << 20);

    slow->release();
    auto r = big.get();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(slow->body.size(), size);
}

TEST(HttpClient, StalledTransferEnds) {
    fakes::FakeServer server;
    server.serve_slow("/stall", std::string(10, 'z'), 1, std::chrono::milliseconds(2500));
    HttpClient::Options options;
    options.stall_timeout_seconds = 1;
    auto client = *HttpClient::create(options);
    auto r = client.get(server.url() + "/stall");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "error sending request for url (" + server.url() +
                                     "/stall): Operation too slow. Less than 1 bytes/sec transferred the last 1 seconds");
}

TEST(HttpClient, TruncatedBodyIsAnError) {
    fakes::FakeServer server;
    server.serve_truncated("/short", std::string(1000, 'a'), 5000);
    auto r = (*HttpClient::create()).get(server.url() + "/short");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "error sending request for url (" + server.url() +
                                     "/short): transfer closed with 4000 bytes remaining to read");
}

TEST(HttpClient, ManyTransfersInFlightAtOnce) {
    fakes::FakeServer server;
    for (int i = 0; i < 40; ++i) server.serve("/f" + std::to_string(i), std::string(1000 + i, 'c'));
    auto client = *HttpClient::create();
    std::vector<std::shared_ptr<CollectSink>> sinks;
    std::vector<PendingTransfer> pending;
    for (int i = 0; i < 40; ++i) {
        sinks.push_back(std::make_shared<CollectSink>());
        pending.push_back(client.start(HttpRequest::get(server.url() + "/f" + std::to_string(i)), sinks.back()));
    }
    for (int i = 0; i < 40; ++i) {
        auto r = pending[i].get();
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(sinks[i]->body.size(), 1000u + i);
    }
}

TEST(CheckStatus, NamesStatusAndAddress) {
    EXPECT_TRUE(check_status(200, "u"));
    EXPECT_TRUE(check_status(399, "u"));
    EXPECT_EQ(check_status(404, "http://h/x").error().message, "HTTP status client error (404) for url (http://h/x)");
    EXPECT_EQ(check_status(503, "u").error().message, "HTTP status server error (503) for url (u)");
    EXPECT_TRUE(check_status(600, "u"));
}

}  // namespace
}  // namespace torvane
