// Serves a directory over HTTP/1.1 on 127.0.0.1 with keep-alive, answering every request only
// after a fixed delay, to stand in for a network round trip. Prints the port, then serves until
// killed. Usage: torvane-bench-mirror <dir> <delay-ms> [port]
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "fakes/fake_server.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <dir> <delay-ms> [port]\n", argv[0]);
        return 2;
    }
    int delay_ms = std::atoi(argv[2]);
    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(1000000);
    server.set_keep_alive_timeout(60);
    server.set_pre_routing_handler([delay_ms](const httplib::Request&, httplib::Response&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        return httplib::Server::HandlerResponse::Unhandled;
    });
    if (!server.set_mount_point("/", argv[1])) {
        std::fprintf(stderr, "no such directory: %s\n", argv[1]);
        return 2;
    }
    int port = argc > 3 ? std::atoi(argv[3]) : 0;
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
