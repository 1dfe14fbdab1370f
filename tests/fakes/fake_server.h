#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace torvane::fakes {

struct RecordedRequest {
    std::string method;
    std::string path;    // without the query
    std::string target;  // path and query as sent
    httplib::Headers headers;
    std::string body;

    std::string header(const std::string& name) const;
};

// cpp-httplib listens with a backlog of 5, which stalls parallel clients for a second: finds the
// listening socket of `port` in this process and raises its backlog.
void raise_listen_backlog(int port);

// An HTTP server on 127.0.0.1 with an ephemeral port, for tests. Routes may be added at any
// time; every request is logged. Unknown paths answer 404. Stopped on destruction.
class FakeServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    FakeServer();
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    // "http://127.0.0.1:PORT"
    std::string url() const;
    int port() const { return m_port; }

    void route(const std::string& method, const std::string& path, Handler handler);
    // Stops listening and waits until no handler runs any more. Idempotent; the destructor calls it.
    // Objects whose handlers are routed here call it before their own members go.
    void stop();
    // Serves a fixed body with Content-Length.
    void serve(const std::string& path, std::string body, std::string content_type = "application/json",
               int status = 200);
    // Serves a fixed body in chunks without a Content-Length.
    void serve_chunked(const std::string& path, std::string body, size_t chunk_size = 4096);
    // Serves a body slowly: `chunk_size` bytes, then `pause`, and so on (Content-Length sent).
    void serve_slow(const std::string& path, std::string body, size_t chunk_size, std::chrono::milliseconds pause);
    // Announces `bytes` bytes and sends one every `per_byte`: a transfer that lasts bytes × per_byte,
    // unless the client goes away first.
    void serve_trickle(const std::string& path, size_t bytes, std::chrono::milliseconds per_byte);
    // Announces `announced` bytes but sends only the body, then closes.
    void serve_truncated(const std::string& path, std::string body, size_t announced);
    void remove(const std::string& path);

    std::vector<RecordedRequest> requests() const;
    size_t count(const std::string& path) const;
    void clear_log();

private:
    void dispatch(const httplib::Request& req, httplib::Response& res);

    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    mutable std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, Handler> m_routes;
    std::vector<RecordedRequest> m_log;
};

}  // namespace torvane::fakes
