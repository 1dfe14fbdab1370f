#include "core/download_batch.h"

#include <gtest/gtest.h>

#include "fakes/fake_server.h"
#include "fakes/test_env.h"

namespace torvane {
namespace {

struct Trace {
    std::vector<std::string> events;
    Result<void> result = ok();
};

// 30 steps; some present, one shared path, optional failures at given indexes.
Trace run(const fakes::FakeServer& server, const fs::path& dir, size_t in_flight, std::set<size_t> broken) {
    auto client = *HttpClient::create();
    Trace t;
    t.result = run_download_batch(
        client, 30,
        [&](size_t i) -> Result<std::optional<BatchDownload>> {
            t.events.push_back("start " + std::to_string(i));
            if (i % 7 == 3) return std::optional<BatchDownload>();  // present
            std::string name = i == 20 ? "f19" : "f" + std::to_string(i);  // 19 and 20 share a file
            std::string path = broken.contains(i) ? "/missing" : "/" + name;
            return std::optional<BatchDownload>(BatchDownload{server.url() + path, dir / name, {}});
        },
        [&](size_t i) -> Result<void> {
            t.events.push_back("done " + std::to_string(i));
            return ok();
        },
        in_flight);
    return t;
}

TEST(DownloadBatch, SameReportsFilesAndErrorWithOneOrSixteenInFlight) {
    fakes::FakeServer server;
    for (int i = 0; i < 30; ++i) server.serve_slow("/f" + std::to_string(i), std::string(2000 + 37 * i, 'a'), 700, std::chrono::milliseconds(i % 5));
    for (std::set<size_t> broken : {std::set<size_t>{}, std::set<size_t>{12, 25}}) {
        fakes::TempDir one_dir, many_dir;
        Trace one = run(server, one_dir.path(), 1, broken);
        Trace many = run(server, many_dir.path(), 16, broken);
        EXPECT_EQ(one.result.has_value(), broken.empty());
        EXPECT_EQ(many.result.has_value(), broken.empty());
        if (!broken.empty()) {
            EXPECT_EQ(one.result.error().message, many.result.error().message);
            EXPECT_NE(many.result.error().message.find("/missing"), std::string::npos);
        }
        // "done" reports come in index order and stop before the first failure.
        auto dones = [](const Trace& t) {
            std::vector<std::string> d;
            for (auto& e : t.events)
                if (e.starts_with("done")) d.push_back(e);
            return d;
        };
        EXPECT_EQ(dones(one), dones(many));
        EXPECT_EQ(dones(many).size(), broken.empty() ? 30u : 12u);
        // Every file of a finished step is complete in both runs.
        for (int i = 0; i < (broken.empty() ? 30 : 12); ++i) {
            if (i % 7 == 3 || i == 20) continue;
            std::string name = "f" + std::to_string(i);
            EXPECT_EQ(fs::file_size(many_dir / name), 2000u + 37 * i) << name;
            EXPECT_EQ(fs::file_size(one_dir / name), 2000u + 37 * i) << name;
        }
    }
}

}  // namespace
}  // namespace torvane
