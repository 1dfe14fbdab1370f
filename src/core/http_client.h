#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/log.h"

namespace torvane {

// Sent as the User-Agent of every request.
inline constexpr const char* USER_AGENT = "TorvaneLauncher/0.1";

// The first wait before a request is tried again: 500 ms, or TORVANE_RETRY_BASE_MS when set
// (1–10000; the tests keep their retries short with it).
long default_retry_base_ms();
// Whether an HTTP status says the host may answer the same request better a moment later.
bool transient_status(long status);
// How long an answer's Retry-After value asks to wait ("120", or an HTTP date), at most 30 s;
// nullopt when it is absent or unreadable.
std::optional<long> retry_after_ms(std::string_view value);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HeaderList headers;               // besides the User-Agent
    std::optional<std::string> body;  // sent as is

    static HttpRequest get(std::string url) { return HttpRequest{"GET", std::move(url), {}, std::nullopt}; }
    // application/x-www-form-urlencoded, pairs in the given order.
    static HttpRequest post_form(std::string url, const std::vector<std::pair<std::string, std::string>>& pairs);
    // application/json with the given text as body.
    static HttpRequest post_json(std::string url, std::string json_text);
    HttpRequest& header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    HttpRequest& bearer(std::string_view token) { return header("Authorization", "Bearer " + std::string(token)); }
};

struct HttpResponse {
    long status = 0;
    std::optional<uint64_t> content_length;
    std::string body;
};

// Receives a streamed response. Callbacks run one at a time and in order, never concurrently, and
// must not throw. By default they run on the client's network thread and must be quick (an append
// to memory); a sink that writes to disk or computes digests says offloaded(), and its callbacks
// then run on one of the engine's worker threads, so a slow disk or a large digest never holds up
// other transfers. The engine keeps at most about 256 KiB of such a body waiting and pauses the
// transfer while its sink catches up. An offloaded sink whose answer announces a small body (at
// most 64 KiB) is run on the network thread all the same: one small write and digest cost less
// than the hand-off to a worker and back.
class BodySink {
public:
    virtual ~BodySink() = default;
    // Called once, before any data, with the final status (after redirects) and the announced
    // length. An error aborts the transfer and becomes its result.
    virtual Result<void> on_head(long status, std::optional<uint64_t> content_length) = 0;
    // An error aborts the transfer and becomes its result.
    virtual Result<void> on_data(std::string_view chunk) = 0;
    virtual bool offloaded() const { return false; }

    // A request tried again (see HttpClient) after this sink received part of an answer: before
    // the next answer's head, the sink forgets what it has, as if new. A sink that cannot says so
    // with an error, and the failure that came before stands.
    virtual Result<void> restart() { return Error("answer cannot be received twice"); }
    // The body bytes this sink holds and would keep if the rest came after them (0: none, or it
    // cannot). A retry of an answer that named a validator asks for the rest only; when the server
    // sends just that (206), the sink receives it after what it has, without a second on_head.
    virtual uint64_t resumable_bytes() const { return 0; }
};

// Collects a whole answer: its status (known as soon as the head arrived, even when the body
// then fails) and its body, refusing more than `limit` bytes.
class BodyCollector : public BodySink {
public:
    explicit BodyCollector(uint64_t limit) : m_limit(limit) {}
    Result<void> on_head(long status, std::optional<uint64_t> content_length) override;
    Result<void> on_data(std::string_view chunk) override;

    std::optional<long> status() const { return m_status; }
    std::optional<uint64_t> content_length() const { return m_length; }
    std::string& body() { return m_body; }

    Result<void> restart() override;
    uint64_t resumable_bytes() const override { return m_body.size(); }

private:
    uint64_t m_limit;
    std::optional<long> m_status;
    std::optional<uint64_t> m_length;
    std::string m_body;
};

// A transfer started with HttpClient::start; wait() yields the final status or the error.
using PendingTransfer = std::future<Result<long>>;
// Names a transfer started with a completion callback, for HttpClient::cancel.
using TransferId = uint64_t;

// Transfers started with the same queue (HttpClient::queue) run at most `running` at once; the
// others wait in the engine, in the order they were started, and the next one starts on the network
// thread the moment one of the queue's transfers ends. A caller that starts a few more than it
// wants running so never leaves a slot empty while its own thread is busy (putting files in place,
// preparing the next steps), nor waits for two thread hand-offs per transfer replaced.
struct TransferQueue {
    uint64_t id = 0;
    size_t running = 1;
};

class HttpClient;

// Ends, at once and together, the blocking requests (send, stream, get) made through the copies of
// a client given it (HttpClient::with_cancellation): fetches started beside a step that may fail,
// which that step's failure makes useless. A request made after cancel() fails at once. Thread-safe.
class Cancellation {
public:
    void cancel();
    bool cancelled() const;

private:
    friend class HttpClient;
    // Registers a transfer for cancel(); false (and nothing registered) once cancelled.
    bool add(const HttpClient& client, uint64_t id);
    void remove(uint64_t id);

    mutable std::mutex m_mutex;
    bool m_cancelled = false;
    std::vector<std::pair<uint64_t, std::function<void()>>> m_transfers;  // GUARDED_BY(m_mutex)
};

// Cancels on destruction: declared after the futures of the side fetches, it ends them on any
// return, so that their destructors never wait for a slow host.
class CancelOnReturn {
public:
    explicit CancelOnReturn(Cancellation& cancellation) : m_cancellation(cancellation) {}
    ~CancelOnReturn() { m_cancellation.cancel(); }
    CancelOnReturn(const CancelOnReturn&) = delete;
    CancelOnReturn& operator=(const CancelOnReturn&) = delete;

private:
    Cancellation& m_cancellation;
};

// One transfer engine: a network thread owning a curl multi handle. Copies of the client share
// the engine and so one pool of connections, and many transfers may be in flight at once. A
// transfer is never queued behind others for a connection: each one gets a connection (or an
// HTTP/2 stream) of its own at once (plain http included), so a document never waits for bulk; callers
// that start many transfers bound them themselves, through a TransferQueue (run_download_batch
// keeps 16 in flight).
// Thread-safe. TLS certificates are verified, redirects followed, only http and https allowed; a
// request that starts on https follows redirects to https only.
//
// A GET that fails in a way that passes with time is tried again, up to `Options::tries` in all:
// a connection refused, reset, timed out or closed early, a stalled or too slow transfer, or the
// statuses 408, 425, 429, 500, 502, 503 and 504. A POST only when it never reached the host (its
// body may have been acted on). Never a TLS or certificate failure, another 4xx, or a failure of
// the sink (a body over its cap, a disk error). Between tries the engine waits about
// `retry_base_ms`, then twice and four times that (±25 %), or what the answer's Retry-After
// asks (seconds or a date, at most 30 s). The failed tries are support-log lines of their own; the
// caller sees the last try only, exactly as it would see one try: the statuses of the tries before
// never reach the sink, and a sink that received part of an earlier answer restarts or resumes
// (see BodySink::restart).
class HttpClient {
public:
    struct Options {
        std::string user_agent = USER_AGENT;
        long connect_timeout_seconds = 30;
        // A transfer that, like the engine as a whole, received less than `min_bytes_per_second` on
        // average over this many seconds fails as "Operation too slow…": a server that stops sending
        // or trickles. Transfers sharing a slow link fail only once the link itself stalls. One
        // paused while its sink catches up is not measured.
        long stall_timeout_seconds = 60;
        long min_bytes_per_second = 1024;
        // Whole-body answers larger than this fail rather than exhaust memory.
        uint64_t max_body_bytes = 64ull << 20;
        // Tries of a request that fails transiently, and the first wait between two (see above).
        int tries = 4;
        long retry_base_ms = default_retry_base_ms();
        // Every finished transfer gets a line here.
        Log log;
    };

    static Result<HttpClient> create(Options options);
    static Result<HttpClient> create() { return create(Options{}); }

    // Sends the request and reads the whole body. Any status is a success here; callers check it.
    Result<HttpResponse> send(const HttpRequest& request) const;
    Result<HttpResponse> get(std::string url) const { return send(HttpRequest::get(std::move(url))); }

    // Sends the request and streams the body into `sink`; blocks until done.
    Result<long> stream(const HttpRequest& request, BodySink& sink) const;

    // Starts a transfer and returns at once. `sink` must stay alive until the transfer ends.
    PendingTransfer start(const HttpRequest& request, std::shared_ptr<BodySink> sink) const;
    // Starts a transfer and calls `done` when it ends (quick, no throw), after the last of the
    // sink's callbacks has returned: on the network thread, or on the worker that ran the last of
    // them when it had not finished yet. `done` runs exactly once: when the last copy of the
    // client goes, every transfer not yet ended (started or still queued) ends with "client
    // stopped", before that copy's destructor returns. REQUIRES: the last copy is not dropped
    // inside a sink callback or a `done`.
    TransferId start(const HttpRequest& request, std::shared_ptr<BodySink> sink,
                     std::function<void(Result<long>)> done) const;
    // The same, through `queue`: the transfer may wait there for its turn (cancel() ends it there
    // too). A later try of it (see below) does not wait for a turn again.
    TransferId start(const HttpRequest& request, std::shared_ptr<BodySink> sink, std::function<void(Result<long>)> done,
                     const TransferQueue& queue) const;
    // A new queue whose transfers run at most `running` (at least 1) at once.
    TransferQueue queue(size_t running) const;
    // Ends a transfer early and returns at once; its `done` soon receives an error saying so
    // (or its own result, when it had ended already). What the engine holds for the sink is
    // dropped: the sink finishes the call it is in, if any, and hears nothing more but the end.
    void cancel(TransferId id) const;

    const Options& options() const;

    // A copy of this client (same engine and connections) whose blocking requests `cancellation`
    // ends: they fail with "request cancelled". Transfers started with start() are not concerned.
    HttpClient with_cancellation(std::shared_ptr<Cancellation> cancellation) const;

    class Engine;

private:
    friend class Cancellation;
    explicit HttpClient(std::shared_ptr<Engine> engine) : m_engine(std::move(engine)) {}
    std::shared_ptr<Engine> m_engine;
    std::shared_ptr<Cancellation> m_cancellation;
};

// The protocols a request may be redirected to: "https" when `url` starts on https (a redirect
// elsewhere would send its content in clear), else "http,https".
const char* redirect_protocols(std::string_view url);

// "HTTP status client error (404 Not Found) for url (…)" unless the status is below 400.
Result<void> check_status(long status, std::string_view url);

// Percent-encodes everything but unreserved characters (RFC 3986), for form bodies.
std::string form_encode_component(std::string_view s);

}  // namespace torvane
