#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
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

// Receives a streamed response on the client's network thread. Callbacks must be quick (a disk
// write, a digest update) and must not throw.
class BodySink {
public:
    virtual ~BodySink() = default;
    // Called once, before any data, with the final status (after redirects) and the announced
    // length. An error aborts the transfer and becomes its result.
    virtual Result<void> on_head(long status, std::optional<uint64_t> content_length) = 0;
    // An error aborts the transfer and becomes its result.
    virtual Result<void> on_data(std::string_view chunk) = 0;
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

private:
    uint64_t m_limit;
    std::optional<long> m_status;
    std::optional<uint64_t> m_length;
    std::string m_body;
};

// A transfer started with HttpClient::start; wait() yields the final status or the error.
using PendingTransfer = std::future<Result<long>>;

// One transfer engine: a network thread owning a curl multi handle. Copies of the client share
// the engine and so one pool of connections, and many transfers may be in flight at once.
// Thread-safe. TLS certificates are verified, redirects followed, only http and https allowed.
class HttpClient {
public:
    struct Options {
        std::string user_agent = USER_AGENT;
        long connect_timeout_seconds = 30;
        // A transfer that receives no byte for this long fails.
        long stall_timeout_seconds = 60;
        // Whole-body answers larger than this fail rather than exhaust memory.
        uint64_t max_body_bytes = 64ull << 20;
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
    // Starts a transfer and calls `done` on the network thread when it ends (quick, no throw).
    void start(const HttpRequest& request, std::shared_ptr<BodySink> sink,
               std::function<void(Result<long>)> done) const;

    const Options& options() const;

    class Engine;

private:
    explicit HttpClient(std::shared_ptr<Engine> engine) : m_engine(std::move(engine)) {}
    std::shared_ptr<Engine> m_engine;
};

// "HTTP status client error (404 Not Found) for url (…)" unless the status is below 400.
Result<void> check_status(long status, std::string_view url);

// Percent-encodes everything but unreserved characters (RFC 3986), for form bodies.
std::string form_encode_component(std::string_view s);

}  // namespace torvane
