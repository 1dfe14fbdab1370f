/*
 * Runs an HTTP server on a thread of its own and answers from a table that tests change while it
 * runs. The library gets one catch-all handler per method, and dispatch logs each request, then
 * looks up the method and path in m_routes. The serve functions are all built on route and differ
 * in how the body leaves: whole, chunked, slow or cut short. m_mutex guards the routes and the
 * log, which the test thread and the server's workers share.
 */
#include "fakes/fake_server.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

namespace torvane::fakes {

// An absent header and an empty one both give an empty string.
std::string RecordedRequest::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

void raise_listen_backlog(int port) {
    for (int fd = 3; fd < 4096; ++fd) {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) continue;
        if (ntohs(addr.sin_port) != port) continue;
        int accepting = 0;
        socklen_t optlen = sizeof accepting;
        // Accepted connections have the same local port as the listener, so the port alone is not
        // enough; only the listening socket reports SO_ACCEPTCONN. Calling listen again on it just
        // changes the backlog.
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &optlen) == 0 && accepting) {
            ::listen(fd, 1024);
        }
    }
}

FakeServer::FakeServer() {
    // A worker stays with its connection while that is slow or kept alive, so the pool size bounds
    // how many clients are served at once.
    m_server.new_task_queue = [] { return new httplib::ThreadPool(48); };
    m_server.set_tcp_nodelay(true);
    m_server.set_keep_alive_max_count(100000);
    m_server.set_keep_alive_timeout(30);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
    m_server.Get(".*", handler);
    m_server.Post(".*", handler);
    m_server.Put(".*", handler);
    m_server.Delete(".*", handler);
    // Binding happens before the thread starts, so the port is known, and url() usable, as soon as
    // the constructor returns.
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    // listen_after_bind() calls listen() itself; wait until it did, then raise the backlog.
    while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    raise_listen_backlog(m_port);
}

FakeServer::~FakeServer() { stop(); }

void FakeServer::stop() {
    m_server.stop();
    if (m_thread.joinable()) m_thread.join();
}

std::string FakeServer::url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

// Replaces an existing handler of the same method and path. A request already being answered keeps
// running the copy it took.
void FakeServer::route(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(m_mutex);
    m_routes[{method, path}] = std::move(handler);
}

// Drops the path for every method.
void FakeServer::remove(const std::string& path) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_routes, [&](const auto& kv) { return kv.first.second == path; });
}

void FakeServer::serve(const std::string& path, std::string body, std::string content_type, int status) {
    route("GET", path, [body = std::move(body), content_type = std::move(content_type), status](
                           const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_content(body, content_type.c_str());
    });
}

void FakeServer::serve_chunked(const std::string& path, std::string body, size_t chunk_size) {
    // The library calls the content provider after the handler has returned, so the body needs
    // shared ownership; it then also survives the route being replaced during a transfer.
    auto shared = std::make_shared<std::string>(std::move(body));
    route("GET", path, [shared, chunk_size](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [shared, chunk_size](size_t offset, httplib::DataSink& sink) {
                                             if (offset >= shared->size()) {
                                                 sink.done();
                                                 return true;
                                             }
                                             // With 10000 bytes and chunks of 4096 the writes are
                                             // 4096, 4096 and 1808 bytes; the next call finds the
                                             // offset at the end and finishes.
                                             size_t n = std::min(chunk_size, shared->size() - offset);
                                             return sink.write(shared->data() + offset, n);
                                         });
    });
}

void FakeServer::serve_slow(const std::string& path, std::string body, size_t chunk_size,
                            std::chrono::milliseconds pause) {
    auto shared = std::make_shared<std::string>(std::move(body));
    route("GET", path, [shared, chunk_size, pause](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(shared->size(), "application/octet-stream",
                                 [shared, chunk_size, pause](size_t offset, size_t length, httplib::DataSink& sink) {
                                     // The pause comes before each chunk, the first one included.
                                     // length is what remains of the announced size, so the last
                                     // chunk may be shorter.
                                     std::this_thread::sleep_for(pause);
                                     size_t n = std::min(chunk_size, length);
                                     return sink.write(shared->data() + offset, n);
                                 });
    });
}

void FakeServer::serve_trickle(const std::string& path, size_t bytes, std::chrono::milliseconds per_byte) {
    route("GET", path, [bytes, per_byte](const httplib::Request&, httplib::Response& res) {
        // No body is stored: each call sends a single "t" until the announced count is reached.
        // 100 bytes at 50 ms take about 5 seconds.
        res.set_content_provider(bytes, "application/octet-stream", [per_byte](size_t, size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(per_byte);
            return sink.write("t", 1);
        });
    });
}

// announced must be larger than the body for the cut to happen. With a body of 10 and 20
// announced, the first call sends 10 bytes and the second, at offset 10, returns false.
void FakeServer::serve_truncated(const std::string& path, std::string body, size_t announced) {
    auto shared = std::make_shared<std::string>(std::move(body));
    route("GET", path, [shared, announced](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(announced, "application/octet-stream",
                                 [shared](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset >= shared->size()) return false;  // drop the connection
                                     return sink.write(shared->data() + offset, shared->size() - offset);
                                 });
    });
}

// The handler is copied under the lock but run outside it, so a slow answer does not hold up other
// requests and a handler may itself call route() or requests().
void FakeServer::dispatch(const httplib::Request& req, httplib::Response& res) {
    Handler handler;
    {
        std::lock_guard lock(m_mutex);
        std::string target = req.target.empty() ? req.path : req.target;
        // Logged before the lookup, so requests that end in 404 are recorded too.
        m_log.push_back(RecordedRequest{req.method, req.path, target, req.headers, req.body});
        auto it = m_routes.find({req.method, req.path});
        if (it != m_routes.end()) handler = it->second;
    }
    if (!handler) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
    }
    handler(req, res);
}

// Returns a copy, which stays valid while further requests are logged.
std::vector<RecordedRequest> FakeServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_log;
}

// Counts requests of any method whose path matches exactly; the query plays no part.
size_t FakeServer::count(const std::string& path) const {
    std::lock_guard lock(m_mutex);
    size_t n = 0;
    for (const auto& r : m_log) n += r.path == path;
    return n;
}

void FakeServer::clear_log() {
    std::lock_guard lock(m_mutex);
    m_log.clear();
}

}  // namespace torvane::fakes
