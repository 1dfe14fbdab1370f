/*
 * Drives HttpClient over real local connections to fake servers and checks results, exact error
 * texts and timing. A typical test sets up routes, creates a client, runs a transfer and then
 * compares the result with what the sink or the server's request log holds. Blocking calls (get,
 * send, stream) return the outcome directly, while start returns at once and the outcome comes
 * through a PendingTransfer or a completion callback. The concurrency tests use sinks that block
 * on a condition variable, so a transfer can be held at a known point while another one runs.
 * Their order of steps matters: wait for the held state, act, release, and only then collect the
 * result.
 */
#include "core/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "fakes/fake_server.h"
#include "fakes/shared_link.h"
#include "fakes/test_env.h"

namespace torvane {
namespace {

// Keeps everything a transfer delivers and counts the calls. The fields have no lock, so the tests
// read them after the transfer's result has been collected, when no more writes are due.
class CollectSink : public BodySink {
public:
    Result<void> on_head(long status, std::optional<uint64_t> length) override {
        // The parameters hide the fields of the same name, so this-> is needed for the assignment
        // to reach the fields.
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
    // Stays empty when the answer announces no length, as the chunked case below expects.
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
    // The field z comes before a, so an encoder that sorted its fields would fail here. The values
    // cover a space, which becomes +, and the reserved / and :, which become %2F and %3A.
    ASSERT_TRUE(client.send(HttpRequest::post_form(server.url() + "/token", {{"z", "1 2"}, {"a", "x/y:z"}})));
    // bearer adds its header to the JSON request, so the Content-Type check below also shows that
    // the two headers live side by side.
    ASSERT_TRUE(client.send(HttpRequest::post_json(server.url() + "/token", "{\"k\":1}").bearer("tok")));
    auto log = server.requests();
    // An ASSERT rather than an EXPECT, because log[0] and log[1] are indexed right after it.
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
    // An empty optional equals no number, so this also proves that the announced length reached
    // on_head.
    EXPECT_EQ(known.length, big.size());
    EXPECT_EQ(known.body, big);
    EXPECT_EQ(unknown.length, std::nullopt);
    EXPECT_EQ(unknown.body, big);
    // A body without a known length must still report its head exactly once, before or between no
    // matter how many chunks.
    EXPECT_EQ(unknown.heads, 1);
}

TEST(HttpClient, FollowsRedirectsAndReportsTheFinalStatus) {
    fakes::FakeServer server;
    // The target is a bare path, so the client also has to resolve it against the address it asked
    // first.
    server.route("GET", "/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new"); });
    server.serve("/new", "moved");
    auto client = *HttpClient::create();
    auto r = client.get(server.url() + "/old");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "moved");
}

// redirect_protocols picks the allowed schemes from the starting address. The upper-case rows show
// that the scheme is matched without regard to case, and the last row that text which is no URL
// gets the wider list.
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
    // EXPECT_STREQ compares characters; a plain EXPECT_EQ on two const char* would compare the
    // pointers.
    for (const auto& c : cases) EXPECT_STREQ(redirect_protocols(c.url), c.allowed) << c.url;

    // A plain-http origin still follows a redirect to https (here to a server that speaks no TLS).
    fakes::FakeServer server;
    // The same port is used with the https scheme, so the connection is accepted but the TLS
    // handshake cannot succeed.
    std::string secure = "https://127.0.0.1:" + std::to_string(server.port()) + "/new";
    // secure is captured by copy because the handler is stored in server, which is destroyed after
    // the local string.
    server.route("GET", "/old", [secure](const httplib::Request&, httplib::Response& res) { res.set_redirect(secure); });
    auto r = (*HttpClient::create()).get(server.url() + "/old");
    ASSERT_FALSE(r);
    // The request has to fail either way, so the text decides: "SSL" shows that the redirect was
    // followed as far as the handshake, while "refused" would mean that it ended earlier.
    EXPECT_EQ(r.error().message.find("refused"), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find("SSL"), std::string::npos) << r.error().message;
}

TEST(HttpClient, TransportFailuresNameTheAddress) {
    auto client = *HttpClient::create();
    // Three failures without any HTTP answer: a port that refuses, text that is no URL, and a
    // scheme other than http or https. Each message must quote the address exactly as the caller
    // gave it.
    for (std::string url : {fakes::refused_url() + "/x", std::string("not a url"), std::string("file:///etc/passwd")}) {
        auto r = client.get(url);
        ASSERT_FALSE(r) << url;
        EXPECT_NE(r.error().message.find("error sending request for url (" + url + ")"), std::string::npos)
            << r.error().message;
    }
}

// curl refuses an answer header over 100 KiB with its out-of-memory code: the text says what
// happened, not "Out of memory" alone.
TEST(HttpClient, AnOversizedAnswerHeaderIsNamed) {
    fakes::FakeServer server;
    server.route("GET", "/big", [](const httplib::Request&, httplib::Response& res) {
        // 300 << 10 is 307200 bytes, about three times the limit, so the small body set next to it
        // is not what fails the request.
        res.set_header("X-Padding", std::string(300u << 10, 'a'));
        res.set_content("ok", "text/plain");
    });
    auto client = *HttpClient::create();
    auto r = client.get(server.url() + "/big");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("answer header too large"), std::string::npos) << r.error().message;
}

TEST(HttpClient, SinkErrorAbortsTheTransfer) {
    fakes::FakeServer server;
    server.serve("/f", std::string(100000, 'y'));
    // Only on_data is replaced: the head is still accepted by CollectSink, and the error comes
    // from the first body chunk.
    struct Refuse : CollectSink {
        Result<void> on_data(std::string_view) override { return Error("disk full"); }
    } sink;
    auto r = (*HttpClient::create()).stream(HttpRequest::get(server.url() + "/f"), sink);
    ASSERT_FALSE(r);
    // The whole message is compared: a sink's own error comes back unchanged, without the "error
    // sending request for url" prefix that transport failures carry.
    EXPECT_EQ(r.error().message, "disk full");
}

// A sink that writes to a stalled disk: it takes the first chunk only once released.
class StalledDiskSink : public CollectSink {
public:
    // Marks the sink as one whose writes may block, so that the client runs them away from the
    // thread that serves the other transfers.
    bool offloaded() const override { return true; }
    Result<void> on_data(std::string_view chunk) override {
        // An empty body means that this is the first chunk. The wait ends after 30 seconds even
        // without a release, so a failing test finishes instead of hanging.
        if (body.empty()) {
            std::unique_lock lock(m_mutex);
            m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_released; });
        }
        // body.size() is the offset of this chunk in the file, so the check must run before the
        // chunk is appended. The server writes offset % 251 at each offset, and 251 does not
        // divide a power of two: the second 64 KiB piece starts with 65536 % 251 = 25, not 0, so
        // swapped pieces are noticed.
        for (size_t i = 0; i < chunk.size(); ++i)
            if (chunk[i] != static_cast<char>((body.size() + i) % 251)) return Error("bytes out of order");
        // Calls the base by name to store the chunk; an unqualified call would recurse into this
        // override.
        return CollectSink::on_data(chunk);
    }
    void release() {
        std::lock_guard lock(m_mutex);
        // The flag changes under the lock, so a waiter cannot test it, miss the notification and
        // then sleep on.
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
    // The counter is written on the server's threads and read by the test, hence atomic. The
    // handler and its provider hold their own shared_ptr copies.
    auto sent = std::make_shared<std::atomic<size_t>>(0);
    server.route("GET", "/big", [sent, size](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(size, "application/octet-stream", [sent](size_t offset, size_t length, httplib::DataSink& sink) {
            // The provider is called again for each further offset and hands over at most 64 KiB a
            // time, so the counter follows closely how far the client lets the server get.
            std::string piece(std::min<size_t>(length, 64 << 10), '\0');
            for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((offset + i) % 251);
            *sent += piece.size();
            return sink.write(piece.data(), piece.size());
        });
    });
    server.serve("/doc", "{}");
    auto client = *HttpClient::create();
    auto slow = std::make_shared<StalledDiskSink>();
    // start returns while the transfer runs. The loop after it waits until the server has begun
    // the body, so the document below is asked for with the big transfer already under way.
    PendingTransfer big = client.start(HttpRequest::get(server.url() + "/big"), slow);
    while (*sent == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    auto started = std::chrono::steady_clock::now();
    auto doc = client.get(server.url() + "/doc");
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(doc) << doc.error().message;
    // 15 seconds is half the sink's own 30-second wait: a document stuck behind the stalled write
    // would take about 30 seconds and fail, while a slow machine still has room.
    EXPECT_LT(waited, std::chrono::seconds(15)) << "the document waited for a stalled disk";
    // The stalled transfer is paused rather than buffered in memory.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The limit is half of the 64 MiB body. It is generous because the count includes bytes that
    // sit in socket buffers or were just about to be written.
    EXPECT_LT(*sent, size_t(32) << 20);

    // Must come before big.get(), which would otherwise block until the sink's wait runs out.
    slow->release();
    auto r = big.get();
    ASSERT_TRUE(r) << r.error().message;
    // The size is enough here, since the sink has already checked the value of each byte on
    // arrival.
    EXPECT_EQ(slow->body.size(), size);
}

// A transfer must average 1 KiB/s over the stall window (2 s here): a server that stops sending
// and one that trickles 2 bytes a second both end with curl's "too slow" text, a slow but steady
// one completes.
TEST(HttpClient, TransfersSlowerThanOneKibPerSecondEnd) {
    using std::chrono::milliseconds;
    fakes::FakeServer server;
    // One byte every 2.5 seconds leaves a gap longer than the 2-second window, so this transfer
    // stops completely as far as the client can tell.
    server.serve_slow("/stalled", std::string(10, 'z'), 1, milliseconds(2500));
    server.serve_slow("/trickle", std::string(40, 't'), 1, milliseconds(500));
    // 1 KiB every 100 ms is about 10 KiB/s, well over the floor. The 24 pieces take about 2.4
    // seconds, longer than the window, so the transfer is really measured before it completes.
    server.serve_slow("/steady", std::string(24 << 10, 's'), 1 << 10, milliseconds(100));
    HttpClient::Options options;
    options.stall_timeout_seconds = 2;
    auto client = *HttpClient::create(options);
    for (const char* path : {"/stalled", "/trickle"}) {
        auto r = client.get(server.url() + path);
        ASSERT_FALSE(r) << path << " completed";
        // The full text is compared, so it also pins the floor of 1024 bytes and the window taken
        // from stall_timeout_seconds.
        EXPECT_EQ(r.error().message, "error sending request for url (" + server.url() + path +
                                         "): Operation too slow. Less than 1024 bytes/sec transferred the last 2 seconds");
    }
    auto steady = client.get(server.url() + "/steady");
    ASSERT_TRUE(steady) << steady.error().message;
    EXPECT_EQ(steady->body.size(), 24u << 10);
}

// 16 transfers share a 12 KiB/s link: each one gets less than the 1 KiB/s floor while the link
// is busy, the link as a whole does not, and every transfer completes (one try each).
TEST(HttpClient, TransfersSharingASlowLinkComplete) {
    fakes::FakeServer server;
    // 12 KiB/s shared by 16 transfers is 768 bytes/s each, below the floor of 1024. The 128 KiB in
    // total need more than 10 seconds, several times the 3-second window set below.
    fakes::SharedLink link(12 << 10);
    constexpr int FILES = 16;
    // Each file is filled with its own letter, 'a' to 'p', so a body delivered to the wrong sink
    // fails the comparison at the end.
    for (int i = 0; i < FILES; ++i) link.serve(server, "/f" + std::to_string(i), std::string(8 << 10, static_cast<char>('a' + i)));
    HttpClient::Options options;
    options.stall_timeout_seconds = 3;
    // With a single try, a transfer wrongly ended as too slow shows up as an error instead of
    // being hidden by a retry.
    options.tries = 1;
    auto client = *HttpClient::create(options);
    std::vector<std::shared_ptr<CollectSink>> sinks;
    std::vector<PendingTransfer> pending;
    for (int i = 0; i < FILES; ++i) {
        sinks.push_back(std::make_shared<CollectSink>());
        pending.push_back(client.start(HttpRequest::get(server.url() + "/f" + std::to_string(i)), sinks.back()));
    }
    for (int i = 0; i < FILES; ++i) {
        // The results are collected in the order of starting. While get waits for one transfer the
        // others go on, so the order does not slow them down.
        auto r = pending[static_cast<size_t>(i)].get();
        ASSERT_TRUE(r) << i << ": " << r.error().message;
        EXPECT_EQ(sinks[static_cast<size_t>(i)]->body, std::string(8 << 10, static_cast<char>('a' + i)));
    }
}

// A document asked for together with a long transfer to the same plain-http host, before that
// transfer's answer began, does not wait for its body: it comes while the body still flows.
TEST(HttpClient, ADocumentDoesNotQueueBehindABodyOnPlainHttp) {
    fakes::FakeServer server;
    server.route("GET", "/long", [](const httplib::Request&, httplib::Response& res) {
        // The pause keeps the answer from beginning, so the document is requested while the client
        // does not yet know what this connection will carry.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // 30 bytes at one byte per 100 ms keep the body flowing for about 3 seconds after the
        // pause. The provider ignores the offered length and writes a single byte per call.
        res.set_content_provider(30, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return sink.write("l", 1);
        });
    });
    server.serve("/doc", "{}");
    auto client = *HttpClient::create();
    PendingTransfer body = client.start(HttpRequest::get(server.url() + "/long"), std::make_shared<CollectSink>());
    auto doc = client.get(server.url() + "/doc");
    ASSERT_TRUE(doc) << doc.error().message;
    // A wait of zero seconds only polls: timeout means that the body is still running at the
    // moment the document is complete.
    EXPECT_EQ(body.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the document waited for the body";
    auto r = body.get();
    ASSERT_TRUE(r) << r.error().message;
}

TEST(HttpClient, TruncatedBodyIsAnError) {
    fakes::FakeServer server;
    // The answer announces 5000 bytes and ends after 1000, which gives the 4000 missing bytes
    // named in the expected text.
    server.serve_truncated("/short", std::string(1000, 'a'), 5000);
    auto r = (*HttpClient::create()).get(server.url() + "/short");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "error sending request for url (" + server.url() +
                                     "/short): transfer closed with 4000 bytes remaining to read");
}

TEST(HttpClient, ManyTransfersInFlightAtOnce) {
    fakes::FakeServer server;
    // The sizes run from 1000 to 1039, all different, so the size check below also catches bodies
    // that were mixed up between transfers.
    for (int i = 0; i < 40; ++i) server.serve("/f" + std::to_string(i), std::string(1000 + i, 'c'));
    auto client = *HttpClient::create();
    std::vector<std::shared_ptr<CollectSink>> sinks;
    std::vector<PendingTransfer> pending;
    for (int i = 0; i < 40; ++i) {
        sinks.push_back(std::make_shared<CollectSink>());
        // The sink is shared between the vector and the transfer, so the test can still read it
        // once the transfer has ended.
        pending.push_back(client.start(HttpRequest::get(server.url() + "/f" + std::to_string(i)), sinks.back()));
    }
    for (int i = 0; i < 40; ++i) {
        auto r = pending[i].get();
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(sinks[i]->body.size(), 1000u + i);
    }
}

// An offloaded sink whose first write waits until released, as on a disk that stalls.
class GatedSink : public CollectSink {
public:
    bool offloaded() const override { return true; }
    Result<void> on_data(std::string_view chunk) override {
        std::unique_lock lock(m_mutex);
        // Only the first call stops here; m_entered stays set, so later chunks go straight
        // through. Waiting gives up the mutex, which lets release and wait_entered take it.
        if (!m_entered) {
            m_entered = true;
            // One condition variable serves both flags, so the notifications wake all waiters and
            // each one tests its own flag again.
            m_changed.notify_all();
            m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_released; });
        }
        return CollectSink::on_data(chunk);
    }
    // Returns once the first write has begun, or after 30 seconds. If the write began earlier, the
    // flag is already set and there is no wait.
    void wait_entered() {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_entered; });
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false, m_released = false;
};

// What the engine holds for a sink (up to about 1 MiB) is dropped when its transfer is cancelled:
// the sink finishes the write it is in and then hears of the end, nothing more.
TEST(HttpClient, ACancelledTransferDropsWhatWaitsForItsSink) {
    fakes::FakeServer server;
    // 8 MiB is far more than the engine holds for a sink, so the transfer cannot have finished
    // while its first write is blocked.
    server.serve("/big", std::string(8 << 20, 'q'), "application/octet-stream");
    server.serve("/doc", "{}");
    auto client = *HttpClient::create();
    auto sink = std::make_shared<GatedSink>();
    std::promise<Result<long>> ended;
    TransferId id = client.start(HttpRequest::get(server.url() + "/big"), sink,
                                 [&](Result<long> r) { ended.set_value(std::move(r)); });
    // From here on exactly one write is in progress, which is what makes the chunk count at the
    // end predictable.
    sink->wait_entered();
    // Meanwhile the engine reads on and keeps what arrives for the sink, up to its limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    client.cancel(id);
    // The engine takes a cancellation before it runs a transfer started after it: once this
    // document has arrived, the cancellation has been handled.
    ASSERT_TRUE(client.get(server.url() + "/doc"));
    // Released only now: if the gate opened before the cancellation was handled, the sink could
    // take further chunks and the count would vary.
    sink->release();
    auto r = ended.get_future().get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "error sending request for url (" + server.url() + "/big): transfer cancelled");
    // The blocked write is allowed to finish and counts as one. A second chunk would mean that
    // held data was still written after the cancellation.
    EXPECT_EQ(sink->chunks, 1) << sink->body.size() << " bytes written after the cancellation";
}

// A queue runs its transfers one by one here: the second is not asked for before the first ended;
// a waiting transfer that is cancelled, or whose client goes, ends once without being asked for.
TEST(HttpClient, AQueueHoldsItsTransfersUntilASlotIsFree) {
    fakes::FakeServer server;
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    server.route("GET", "/held", [&](const httplib::Request&, httplib::Response& res) {
        // The handler stays here until release runs, which keeps /held unanswered and the queue's
        // only slot taken.
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
        res.set_content("h", "text/plain");
    });
    for (const char* path : {"/first", "/second", "/cancelled", "/dropped"}) server.serve(path, "{}");
    auto release = [&] {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    };
    struct Ended {
        std::promise<Result<long>> promise;
        // The future is taken from the promise as the entry is built. Members are initialised in
        // the order of their declaration, so promise must stay above future.
        std::future<Result<long>> future = promise.get_future();
    };
    std::map<std::string, Ended> ended;
    // Creates all the entries beforehand, so the completions, which run on other threads, find
    // their entry and do not insert into the map.
    for (const char* path : {"/first", "/second", "/cancelled", "/held", "/dropped"}) ended[path];
    {
        // The inner scope decides when the client goes: at its closing brace /held is running and
        // /dropped still waits.
        auto client = *HttpClient::create();
        const TransferQueue queue = client.queue(1);
        auto start = [&](const std::string& path) {
            return client.start(HttpRequest::get(server.url() + path), std::make_shared<CollectSink>(),
                                [&, path](Result<long> r) { ended[path].promise.set_value(std::move(r)); }, queue);
        };
        start("/first");
        start("/second");
        TransferId cancelled = start("/cancelled");
        // Two transfers are ahead in a queue with one slot, so this one is cancelled while it
        // still waits.
        client.cancel(cancelled);
        // value_or(0) turns an error into 0, so a failed transfer fails the comparison instead of
        // being read as a status.
        ASSERT_EQ(ended["/first"].future.get().value_or(0), 200);
        ASSERT_EQ(ended["/second"].future.get().value_or(0), 200);
        auto c = ended["/cancelled"].future.get();
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().message, "error sending request for url (" + server.url() + "/cancelled): transfer cancelled");
        start("/held");
        start("/dropped");
        while (server.count("/held") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Comes after the client is gone, so /held could not have received its answer in time and has
    // to end with an error too.
    release();
    auto dropped = ended["/dropped"].future.get();
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().message, "error sending request for url (" + server.url() + "/dropped): client stopped");
    EXPECT_FALSE(ended["/held"].future.get());
    std::vector<std::string> asked;
    for (const auto& request : server.requests()) asked.push_back(request.path);
    // The server's log is the proof: /cancelled and /dropped are absent, and the others were asked
    // for in the order they were started.
    EXPECT_EQ(asked, (std::vector<std::string>{"/first", "/second", "/held"}));
}

// Every transfer's completion runs exactly once, also for transfers started just before the last
// copy of the client goes: those end with "client stopped" (or their own result) by the time the
// client is gone.
TEST(HttpClient, EveryTransferEndsOnceWhenTheClientIsDropped) {
    fakes::FakeServer server;
    server.serve("/doc", "{}");
    // A body without an announced length goes to a worker even when small.
    server.serve_chunked("/chunked", "{}");
    auto stopped = [&](const std::string& path) {
        return "error sending request for url (" + server.url() + path + "): client stopped";
    };
    // The race between finishing and stopping falls out differently from run to run, so it is
    // repeated: 60 rounds of 3 transfers give 180 endings to check.
    constexpr int ROUNDS = 60, TRANSFERS = 3;
    int ended_once = 0, stopped_count = 0;
    std::vector<std::string> wrong;  // "round/transfer: ends, outcome" of each transfer that did not end once, well
    for (int round = 0; round < ROUNDS; ++round) {
        // Declared outside the client's scope because completions write to them through
        // references, some of them while the client is being destroyed.
        std::mutex mutex;
        std::vector<int> ends(TRANSFERS, 0);
        std::vector<std::string> outcomes(TRANSFERS);
        {
            auto client = *HttpClient::create();
            for (int i = 0; i < TRANSFERS; ++i) {
                // Plain and offloaded sinks end on different threads.
                std::shared_ptr<BodySink> sink = std::make_shared<CollectSink>();
                if (i % 2 == 1) {
                    auto gated = std::make_shared<GatedSink>();
                    // The gate is opened before the transfer starts, so the sink does not wait. It
                    // is used here just for being offloaded.
                    gated->release();
                    sink = gated;
                }
                const std::string path = i % 2 == 1 ? "/chunked" : "/doc";
                // i is captured by value, since the loop moves on before the completion runs; the
                // rest is shared by reference and guarded by mutex.
                client.start(HttpRequest::get(server.url() + path), sink, [&, i](Result<long> r) {
                    std::lock_guard lock(mutex);
                    ++ends[i];
                    outcomes[i] = r ? std::to_string(*r) : r.error().message;
                });
            }
        }
        // Read without the lock: the client is gone by now, and with it the last completion that
        // could write.
        for (int i = 0; i < TRANSFERS; ++i) {
            const bool was_stopped = outcomes[i] == stopped(i % 2 == 1 ? "/chunked" : "/doc");
            const bool well = outcomes[i] == "200" || was_stopped;
            if (ends[i] == 1 && well) {
                ++ended_once;
            } else {
                // An entry such as "3/1: 0, " says that transfer 1 of round 3 did not end at all;
                // a count of 2 would mean that its completion ran twice.
                wrong.push_back(std::to_string(round) + "/" + std::to_string(i) + ": " + std::to_string(ends[i]) + ", " +
                                outcomes[i]);
            }
            stopped_count += was_stopped;
        }
    }
    EXPECT_EQ(ended_once, ROUNDS * TRANSFERS) << "first: " << (wrong.empty() ? "" : wrong.front());
    // Printed but not checked, because how many transfers finish before the client goes depends on
    // timing.
    std::cout << stopped_count << " of " << ROUNDS * TRANSFERS << " transfers ended with \"client stopped\"\n";
}

// The cases sit around the error range: 399 and 600 pass, while 404 is worded as a client error
// and 503 as a server error.
TEST(CheckStatus, NamesStatusAndAddress) {
    EXPECT_TRUE(check_status(200, "u"));
    EXPECT_TRUE(check_status(399, "u"));
    EXPECT_EQ(check_status(404, "http://h/x").error().message, "HTTP status client error (404) for url (http://h/x)");
    EXPECT_EQ(check_status(503, "u").error().message, "HTTP status server error (503) for url (u)");
    EXPECT_TRUE(check_status(600, "u"));
}

}  // namespace
}  // namespace torvane
