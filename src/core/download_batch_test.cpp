#include "core/download_batch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "fakes/fake_server.h"
#include "fakes/test_env.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every entry below `dir`, as sorted relative paths.
std::vector<std::string> tree_of(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

struct Trace {
    std::vector<std::string> events;
    Result<void> result = ok();
};

// 30 steps; some present, one shared path, optional failures at given indexes and steps whose
// transfer is slow (served from "/slow<i>").
Trace run(const fakes::FakeServer& server, const fs::path& dir, size_t in_flight, std::set<size_t> broken,
          std::set<size_t> slow = {}) {
    auto client = *HttpClient::create();
    Trace t;
    t.result = run_download_batch(
        client, 30,
        [&](size_t i) -> Result<std::optional<BatchDownload>> {
            t.events.push_back("start " + std::to_string(i));
            if (i % 7 == 3) return std::optional<BatchDownload>();  // present
            std::string name = i == 20 ? "f19" : "f" + std::to_string(i);  // 19 and 20 share a file
            std::string path = broken.contains(i) ? "/missing" : slow.contains(i) ? "/slow" + std::to_string(i) : "/" + name;
            return std::optional<BatchDownload>(BatchDownload{server.url() + path, dir / "sub" / name, {}});
        },
        [&](size_t i) -> Result<void> {
            t.events.push_back("done " + std::to_string(i));
            return ok();
        },
        [&](size_t i) { t.events.push_back("reach " + std::to_string(i)); }, in_flight);
    return t;
}

TEST(DownloadBatch, SameReportsFilesAndErrorWithOneOrSixteenInFlight) {
    fakes::FakeServer server;
    for (int i = 0; i < 30; ++i) server.serve_slow("/f" + std::to_string(i), std::string(2000 + 37 * i, 'a'), 700, std::chrono::milliseconds(i % 5));
    // Transfers after a failing step that would take 30 s: the failure cancels them.
    for (int i = 13; i < 18; ++i) server.serve_trickle("/slow" + std::to_string(i), 300, 100ms);
    struct Case {
        std::set<size_t> broken, slow;
        size_t done;
    } cases[] = {{{}, {}, 30}, {{12, 25}, {}, 12}, {{12}, {13, 14, 15, 16, 17}, 12}};
    for (const Case& c : cases) {
        fakes::TempDir one_dir, many_dir;
        Trace one = run(server, one_dir.path(), 1, c.broken, c.slow);
        auto started = Clock::now();
        Trace many = run(server, many_dir.path(), 16, c.broken, c.slow);
        EXPECT_LT(Clock::now() - started, 15s) << "the failure waited for transfers it cancels";
        EXPECT_EQ(one.result.has_value(), c.broken.empty());
        EXPECT_EQ(many.result.has_value(), c.broken.empty());
        if (!c.broken.empty()) {
            EXPECT_EQ(one.result.error().message, many.result.error().message);
            EXPECT_NE(many.result.error().message.find("/missing"), std::string::npos);
        }
        // "reach" and "done" reports come in index order, as one at a time, and stop at the
        // first failure: it is reached, and nothing after it.
        auto reports = [](const Trace& t, const char* kind) {
            std::vector<std::string> d;
            for (auto& e : t.events)
                if (e.starts_with(kind)) d.push_back(e);
            return d;
        };
        EXPECT_EQ(reports(one, "reach"), reports(many, "reach"));
        EXPECT_EQ(reports(one, "done"), reports(many, "done"));
        EXPECT_EQ(reports(many, "done").size(), c.done);
        EXPECT_EQ(reports(many, "reach").size(), c.done + (c.broken.empty() ? 0 : 1));
        EXPECT_EQ(reports(many, "reach").back(), "reach " + std::to_string(c.broken.empty() ? 29 : c.done));
        // The same complete files in both runs, and nothing else: no temporary, no file of a
        // later step.
        EXPECT_EQ(tree_of(one_dir.path()), tree_of(many_dir.path()));
        EXPECT_FALSE(fakes::has_temp_files(many_dir.path()));
        for (size_t i = 0; i < c.done; ++i) {
            if (i % 7 == 3 || i == 20) continue;
            std::string name = "f" + std::to_string(i);
            EXPECT_EQ(fs::file_size(many_dir / "sub" / name), 2000u + 37 * i) << name;
        }
    }
}

TEST(DownloadBatch, AfterAFailureNothingOfALaterStepIsReportedOrPlaced) {
    // Step 0 fails after a while; meanwhile later steps are present or quick, and their transfers
    // run ahead. A sequential run would report nothing after step 0.
    fakes::FakeServer server;
    server.route("GET", "/late-failure", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(1s);
        res.status = 404;
    });
    for (int i = 1; i < 300; ++i) server.serve("/q" + std::to_string(i), "q");
    fakes::TempDir dir;
    auto client = *HttpClient::create();
    std::vector<size_t> reached, finished;
    auto r = run_download_batch(
        client, 300,
        [&](size_t i) -> Result<std::optional<BatchDownload>> {
            if (i == 0) return std::optional<BatchDownload>(BatchDownload{server.url() + "/late-failure", dir / "f0"});
            if (i % 2 == 0) return std::optional<BatchDownload>();
            return std::optional<BatchDownload>(
                BatchDownload{server.url() + "/q" + std::to_string(i), dir / ("d" + std::to_string(i)) / "f"});
        },
        [&](size_t i) {
            finished.push_back(i);
            return ok();
        },
        [&](size_t i) { reached.push_back(i); }, 16);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("404"), std::string::npos) << r.error().message;
    EXPECT_EQ(reached, std::vector<size_t>{0}) << "reports made past the failing step";
    EXPECT_EQ(finished, std::vector<size_t>{});
    EXPECT_EQ(tree_of(dir.path()), std::vector<std::string>{}) << "nothing of a later step is in place";
    EXPECT_FALSE(fakes::has_temp_files(dir.path()));
}

// Run-ahead counts work, not entries: steps with nothing to fetch never hold transfers back, nor
// does one slow early transfer. Each held request waits until `target` requests have arrived (or
// 1 s, which counts as a stall).
TEST(DownloadBatch, PresentFilesAndASlowEarlyFileDoNotHoldTransfersBack) {
    struct Case {
        const char* name;
        size_t count;
        std::function<bool(size_t)> fetched, held;
        size_t target;
    } cases[] = {
        // An update: 16 files missing, scattered among 400 present ones.
        {"sparse", 400, [](size_t i) { return i % 25 == 0; }, [](size_t) { return true; }, 16},
        // One slow file first, then 160 quick ones: they all pass it.
        {"slow first", 161, [](size_t) { return true; }, [](size_t i) { return i == 0; }, 161},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::FakeServer server;
        std::mutex mutex;
        std::condition_variable changed;
        size_t arrivals = 0, stalls = 0;
        for (size_t i = 0; i < c.count; ++i) {
            server.route("GET", "/f" + std::to_string(i), [&, i](const httplib::Request&, httplib::Response& res) {
                std::unique_lock lock(mutex);
                ++arrivals;
                changed.notify_all();
                if (c.held(i) && !changed.wait_for(lock, 1s, [&] { return arrivals >= c.target; })) ++stalls;
                res.set_content("x", "application/octet-stream");
            });
        }
        server.serve("/servers.json", "{}");
        fakes::TempDir dir;
        auto client = *HttpClient::create();
        // As in a run, a document comes first: curl then knows the host answers HTTP/1.1 and opens
        // the transfers' connections at once.
        ASSERT_TRUE(client.get(server.url() + "/servers.json"));
        auto r = run_download_batch(
            client, c.count,
            [&](size_t i) -> Result<std::optional<BatchDownload>> {
                if (!c.fetched(i)) return std::optional<BatchDownload>();
                return std::optional<BatchDownload>(
                    BatchDownload{server.url() + "/f" + std::to_string(i), dir / ("f" + std::to_string(i))});
            },
            [](size_t) { return ok(); }, 16);
        ASSERT_TRUE(r) << r.error().message;
        std::lock_guard lock(mutex);
        EXPECT_EQ(stalls, 0u) << "transfers waited for entries ahead of them";
    }
}

TEST(DownloadBatch, SlotsAreRefilledWhileTheCallingThreadIsBusy) {
    // The calling thread is held in the first report until the server has seen more requests than
    // there are slots: the next transfers must start as the first ones end, without that thread.
    // Meanwhile never more than the slots run at once.
    constexpr size_t SLOTS = 4, COUNT = 40;
    fakes::FakeServer server;
    std::mutex mutex;
    std::condition_variable changed;
    size_t arrivals = 0, running = 0, peak = 0;
    for (size_t i = 0; i < COUNT; ++i) {
        server.route("GET", "/f" + std::to_string(i), [&](const httplib::Request&, httplib::Response& res) {
            {
                std::lock_guard lock(mutex);
                ++arrivals;
                peak = std::max(peak, ++running);
                changed.notify_all();
            }
            std::this_thread::sleep_for(20ms);
            {
                std::lock_guard lock(mutex);
                --running;
            }
            res.set_content("x", "application/octet-stream");
        });
    }
    fakes::TempDir dir;
    auto client = *HttpClient::create();
    size_t seen_while_held = 0;
    auto r = run_download_batch(
        client, COUNT,
        [&](size_t i) -> Result<std::optional<BatchDownload>> {
            return std::optional<BatchDownload>(BatchDownload{server.url() + "/f" + std::to_string(i), dir / ("f" + std::to_string(i))});
        },
        [](size_t) { return ok(); },
        [&](size_t i) {
            if (i != 0) return;
            std::unique_lock lock(mutex);
            changed.wait_for(lock, 10s, [&] { return arrivals >= 2 * SLOTS; });
            seen_while_held = arrivals;
        },
        SLOTS);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_GE(seen_while_held, 2 * SLOTS) << "no transfer started while the calling thread was busy";
    std::lock_guard lock(mutex);
    EXPECT_EQ(arrivals, COUNT);
    EXPECT_LE(peak, SLOTS);
}

TEST(DownloadBatch, DocumentsDoNotWaitBehindSlowTransfers) {
    // Step 0 breaks off once the document came back (ending the batch at once); the other
    // transfers would take 30 s each.
    fakes::FakeServer server;
    std::promise<void> document_answered;
    std::shared_future<void> gate = document_answered.get_future().share();
    server.route("GET", "/gate", [gate](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(100, "application/octet-stream", [gate](size_t, size_t, httplib::DataSink& sink) {
            sink.write("g", 1);
            gate.wait_for(40s);
            return false;
        });
    });
    for (int i = 1; i < 20; ++i) server.serve_trickle("/big" + std::to_string(i), 300, 100ms);
    server.serve("/servers.json", "{\"servers\":[]}");
    fakes::TempDir dir;
    auto client = *HttpClient::create();
    // As in a pack synchronisation, a document from the host comes first (curl then knows the
    // host answers HTTP/1.1 and opens the transfers' connections at once).
    ASSERT_TRUE(client.get(server.url() + "/servers.json"));
    server.clear_log();
    Result<void> batch_result = ok();
    std::thread batch([&] {
        batch_result = run_download_batch(
            client, 20,
            [&](size_t i) -> Result<std::optional<BatchDownload>> {
                std::string name = i == 0 ? "gate" : "big" + std::to_string(i);
                return std::optional<BatchDownload>(BatchDownload{server.url() + "/" + name, dir / name});
            },
            [](size_t) { return ok(); }, 16);
    });
    // Every file transfer is under way before the document is asked for.
    while (server.requests().size() < 16) std::this_thread::sleep_for(10ms);
    auto started = Clock::now();
    auto answer = client.get(server.url() + "/servers.json");
    auto waited = Clock::now() - started;
    document_answered.set_value();
    batch.join();
    auto ended = Clock::now() - started;
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->body, "{\"servers\":[]}");
    EXPECT_LT(waited, 10s) << "the document waited for a 30 s transfer";
    ASSERT_FALSE(batch_result);
    EXPECT_NE(batch_result.error().message.find("/gate"), std::string::npos) << batch_result.error().message;
    EXPECT_LT(ended, 15s) << "the failure waited for transfers it cancels";
    EXPECT_EQ(tree_of(dir.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace torvane
