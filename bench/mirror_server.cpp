// Serves a directory over HTTP/1.1 on 127.0.0.1 with keep-alive, standing in for a real link:
// every request is answered only after a fixed delay (the round trip), and the bodies of all
// connections together share one bandwidth (a token bucket), as on a home connection. Prints
// the port, then serves until killed.
// Usage: torvane-bench-mirror [--cpu-ms <ms>] <dir> <delay-ms> [<Mbit/s, 0 = unlimited> [port]]
// --cpu-ms makes it a server that computes its answers: every request costs that much CPU time of
// the thread that serves it (one thread per connection), after the delay.
// Paths that steer it from the benchmark, without delay and left out of the counts:
//   /__stats                   answers "<requests> <body bytes> <connections> <first>": served so
//                              far (a connection counts once per /__stats interval: every client
//                              connection is new after a /__stats, since each run is a new
//                              process), and when the first request since the previous /__stats
//                              arrived, in µs since the epoch (0: none)
//   /__bandwidth/<Mbit/s>      sets the shared bandwidth (0: unlimited)
//   /__delay/<ms>              sets the delay of every request
//   /__slow/<ms>/<path>        sets the delay of one path (0: back to the common one)
//   /__faults/<per mille>      from now on, that share of the files fails once each (the first
//                              request of each): half of them answer 503, the others send half
//                              the body and drop the connection. Which files is fixed by their
//                              paths, so every run meets the same ones. 0: none
//   /__trace                   answers one line per request served since the last /__stats:
//                              "<arrival> <answered> <client port>", the times in µs since the
//                              epoch (answered: its last byte written)
#include <fcntl.h>
#include <httplib.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "fakes/fake_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One bandwidth shared by every connection. A sender takes tokens for each block before writing
// it; when the bucket runs short it goes into debt and sleeps until the debt is paid, so senders
// queue in order of arrival and the bytes leave at the rate, with at most `BURST` ahead of it.
class TokenBucket {
public:
    static constexpr double BURST = 64 * 1024;

    void set_rate(double bytes_per_second) {
        std::lock_guard lock(m_mutex);
        m_rate = bytes_per_second;
        m_tokens = BURST;
        m_last = Clock::now();
    }

    void take(size_t bytes) {
        Clock::time_point wake;
        {
            std::lock_guard lock(m_mutex);
            if (m_rate <= 0) return;
            Clock::time_point now = Clock::now();
            m_tokens = std::min(BURST, m_tokens + std::chrono::duration<double>(now - m_last).count() * m_rate);
            m_last = now;
            m_tokens -= static_cast<double>(bytes);
            if (m_tokens >= 0) return;
            wake = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-m_tokens / m_rate));
        }
        std::this_thread::sleep_until(wake);
    }

private:
    std::mutex m_mutex;
    double m_rate = 0;  // bytes per second; 0: unlimited
    double m_tokens = BURST;
    Clock::time_point m_last = Clock::now();
};

double bytes_per_second(const std::string& mbit) { return std::atof(mbit.c_str()) * 1e6 / 8; }

// Files that fail once: the chosen share of paths, each on its first request only.
class Faults {
public:
    enum Kind { None, Unavailable, Reset };

    void set(int per_mille) {
        std::lock_guard lock(m_mutex);
        m_per_mille = per_mille;
        m_failed.clear();
    }

    Kind take(const std::string& path) {
        const size_t h = std::hash<std::string>{}(path);
        std::lock_guard lock(m_mutex);
        if (static_cast<int>(h % 1000) >= m_per_mille || !m_failed.insert(path).second) return None;
        return (h / 1000) % 2 == 0 ? Unavailable : Reset;
    }

private:
    std::mutex m_mutex;
    int m_per_mille = 0;
    std::set<std::string> m_failed;
};
int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Keeps this thread computing until it has used `ms` of CPU time.
void spend_cpu(int ms) {
    if (ms <= 0) return;
    auto cpu_ns = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    };
    const int64_t until = cpu_ns() + static_cast<int64_t>(ms) * 1000000;
    volatile uint64_t x = 0;
    while (cpu_ns() < until) {
        for (int i = 0; i < 1000; ++i) x = x + static_cast<uint64_t>(i);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int cpu_ms = 0;
    if (argc > 2 && std::string(argv[1]) == "--cpu-ms") {
        cpu_ms = std::atoi(argv[2]);
        argv[2] = argv[0];
        argv += 2;
        argc -= 2;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s [--cpu-ms <ms>] <dir> <delay-ms> [<Mbit/s, 0 = unlimited> [port]]\n", argv[0]);
        return 2;
    }
    const fs::path root = fs::path(argv[1]).lexically_normal();
    if (!fs::is_directory(root)) {
        std::fprintf(stderr, "no such directory: %s\n", argv[1]);
        return 2;
    }
    std::atomic<int> delay_ms{std::atoi(argv[2])};
    std::mutex slow_mutex;
    std::map<std::string, int> slow_paths;  // path → delay in ms
    std::mutex connection_mutex;
    std::set<int> ports;  // client ports seen since the last /__stats
    uint64_t connections = 0;
    int64_t first_request_us = 0;  // since the previous /__stats
    TokenBucket bucket;
    Faults faults;
    bucket.set_rate(argc > 3 ? bytes_per_second(argv[3]) : 0);
    std::atomic<uint64_t> requests{0}, body_bytes{0};
    std::mutex trace_mutex;
    std::map<const httplib::Request*, int64_t> arrivals;  // requests being served
    std::string trace;  // "<arrival> <answered> <client port>\n" per request since the last /__stats

    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(1000000);
    server.set_keep_alive_timeout(60);
    server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response&) {
        if (!req.path.starts_with("/__")) {
            ++requests;
            {
                std::lock_guard lock(connection_mutex);
                if (ports.insert(req.remote_port).second) ++connections;
                if (first_request_us == 0) {
                    first_request_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count();
                }
            }
            int delay = delay_ms.load();
            {
                std::lock_guard lock(slow_mutex);
                if (auto it = slow_paths.find(req.path); it != slow_paths.end()) delay = it->second;
            }
            {
                std::lock_guard lock(trace_mutex);
                arrivals[&req] = now_us();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            spend_cpu(cpu_ms);
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Called once the answer is written.
    server.set_logger([&](const httplib::Request& req, const httplib::Response&) {
        std::lock_guard lock(trace_mutex);
        auto it = arrivals.find(&req);
        if (it == arrivals.end()) return;
        trace += std::to_string(it->second) + " " + std::to_string(now_us()) + " " + std::to_string(req.remote_port) + "\n";
        arrivals.erase(it);
    });
    server.Get("/__trace", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(trace_mutex);
        res.set_content(trace, "text/plain");
    });
    server.Get("/__stats", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(connection_mutex);
        res.set_content(std::to_string(requests.load()) + " " + std::to_string(body_bytes.load()) + " " +
                            std::to_string(connections) + " " + std::to_string(first_request_us) + "\n",
                        "text/plain");
        ports.clear();
        first_request_us = 0;
        std::lock_guard trace_lock(trace_mutex);
        trace.clear();
    });
    server.Get(R"(/__delay/([0-9]+))", [&](const httplib::Request& req, httplib::Response& res) {
        delay_ms = std::atoi(req.matches[1].str().c_str());
        res.set_content("ok\n", "text/plain");
    });
    server.Get(R"(/__slow/([0-9]+)(/.*))", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(slow_mutex);
        const int ms = std::atoi(req.matches[1].str().c_str());
        if (ms == 0) {
            slow_paths.erase(req.matches[2].str());
        } else {
            slow_paths[req.matches[2].str()] = ms;
        }
        res.set_content("ok\n", "text/plain");
    });
    server.Get(R"(/__faults/([0-9]+))", [&](const httplib::Request& req, httplib::Response& res) {
        faults.set(std::atoi(req.matches[1].str().c_str()));
        res.set_content("ok\n", "text/plain");
    });
    server.Get(R"(/__bandwidth/([0-9.]+))", [&](const httplib::Request& req, httplib::Response& res) {
        bucket.set_rate(bytes_per_second(req.matches[1]));
        res.set_content("ok\n", "text/plain");
    });
    server.Get(R"(/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
        const fs::path rel = fs::path(std::string(req.matches[1])).lexically_normal();
        if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") {
            res.status = 404;
            return;
        }
        int fd = ::open((root / rel).c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (fd >= 0) ::close(fd);
            res.status = 404;
            return;
        }
        auto file = std::shared_ptr<int>(new int(fd), [](int* p) {
            ::close(*p);
            delete p;
        });
        const Faults::Kind fault = faults.take(req.path);
        if (fault == Faults::Unavailable) {
            res.status = 503;
            res.set_content("busy\n", "text/plain");
            return;
        }
        // A reset: half the body, then the connection drops.
        const size_t cut = fault == Faults::Reset ? static_cast<size_t>(st.st_size) / 2 : static_cast<size_t>(st.st_size);
        // Blocks of 64 KiB (5 ms at 100 Mbit/s), so that the connections take turns on the link.
        res.set_content_provider(
            static_cast<size_t>(st.st_size), "application/octet-stream",
            [&, file, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                if (offset >= cut) return false;
                char buf[64 * 1024];
                size_t n = std::min({length, sizeof buf, cut - offset});
                ssize_t got = ::pread(*file, buf, n, static_cast<off_t>(offset));
                if (got <= 0) return false;
                bucket.take(static_cast<size_t>(got));
                if (!sink.write(buf, static_cast<size_t>(got))) return false;
                body_bytes += static_cast<uint64_t>(got);
                return true;
            },
            [file](bool) {});
    });

    int port = argc > 4 ? std::atoi(argv[4]) : 0;
    if (port == 0) {
        port = server.bind_to_any_port("127.0.0.1");
    } else if (!server.bind_to_port("127.0.0.1", port)) {
        return 1;
    }
    std::thread raise([&server, port] {
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        torvane::fakes::raise_listen_backlog(port);
        std::printf("%d\n", port);
        std::fflush(stdout);
    });
    server.listen_after_bind();
    raise.join();
}
