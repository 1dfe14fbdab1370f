// The engine keeps its connections between the stages of a run: a lull with few transfers in
// flight must not close the connections the next batch needs.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "core/download_batch.h"
#include "core/http_client.h"
#include "fakes/fake_server.h"

namespace torvane {
namespace {

// Starts `n` transfers of `path` at once and waits for all of them.
void fetch_at_once(const HttpClient& client, const std::string& url, size_t n) {
    std::vector<PendingTransfer> pending;
    std::vector<std::shared_ptr<BodyCollector>> sinks;
    for (size_t i = 0; i < n; ++i) {
        sinks.push_back(std::make_shared<BodyCollector>(1 << 20));
        pending.push_back(client.start(HttpRequest::get(url + "?n=" + std::to_string(i)), sinks.back()));
    }
    for (auto& p : pending) {
        auto r = p.get();
        ASSERT_TRUE(r) << r.error().message;
    }
}

TEST(ConnectionCache, StagesSeparatedByOneDocumentReuseTheBatchConnections) {
    fakes::FakeServer server;
    std::mutex mutex;
    std::set<int> ports;
    // Each answer takes a moment, so that every transfer of a stage needs a connection of its own.
    server.route("GET", "/file", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(mutex);
            ports.insert(req.remote_port);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        res.set_content("x", "application/octet-stream");
    });
    auto client = *HttpClient::create();
    const size_t slots = default_max_transfers();
    for (int stage = 0; stage < 3; ++stage) {
        fetch_at_once(client, server.url() + "/file", slots);
        // A document between two stages: one transfer alone in the engine.
        fetch_at_once(client, server.url() + "/file", 1);
    }
    std::lock_guard lock(mutex);
    EXPECT_LE(ports.size(), slots + 1) << "connections opened for " << 3 * (slots + 1) << " requests";
}

}  // namespace
}  // namespace torvane
