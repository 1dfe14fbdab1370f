#include "core/download_batch.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace torvane {

size_t default_max_transfers() {
    if (const char* v = std::getenv("TORVANE_MAX_TRANSFERS"); v != nullptr) {
        long n = std::strtol(v, nullptr, 10);
        if (n >= 1 && n <= 64) return static_cast<size_t>(n);
    }
    return 16;
}

namespace {

struct Step {
    size_t index;
    std::shared_ptr<FileSink> sink;  // null: nothing to fetch
    std::optional<Result<void>> outcome;
};

}  // namespace

Result<void> run_download_batch(const HttpClient& client, size_t count,
                                const std::function<Result<std::optional<BatchDownload>>(size_t)>& prepare,
                                const std::function<Result<void>(size_t)>& finished, size_t max_in_flight) {
    if (max_in_flight == 0) max_in_flight = 1;
    std::mutex mutex;
    std::condition_variable changed;
    // Transfer results arrive on the network thread; the calling thread does everything else.
    std::map<size_t, Result<long>> arrived;
    std::deque<Step> window;  // started steps not yet finished, in index order
    std::set<fs::path> scheduled;
    size_t next = 0, in_flight = 0;
    std::optional<std::pair<size_t, Error>> failure;

    auto fail = [&](size_t index, Error error) {
        if (!failure || index < failure->first) failure.emplace(index, std::move(error));
    };

    for (;;) {
        // Start steps while there is room and nothing has failed.
        while (!failure && next < count && in_flight < max_in_flight) {
            size_t i = next++;
            Step step{i, nullptr, std::nullopt};
            auto item = prepare(i);
            if (!item) {
                step.outcome = Result<void>(item.error());
            } else if (*item && !scheduled.contains((*item)->path)) {
                scheduled.insert((*item)->path);
                step.sink = std::make_shared<FileSink>((*item)->url, (*item)->path, (*item)->check);
                ++in_flight;
                client.start(HttpRequest::get((*item)->url), step.sink, [&, i](Result<long> r) {
                    std::lock_guard lock(mutex);
                    arrived.emplace(i, std::move(r));
                    changed.notify_one();
                });
            } else {
                step.outcome = ok();
            }
            if (step.outcome && !*step.outcome) fail(i, step.outcome->error());
            window.push_back(std::move(step));
        }
        if (window.empty()) break;

        // Collect whatever transfers have ended; wait when none has and the front is pending.
        {
            std::unique_lock lock(mutex);
            bool front_pending = !window.front().outcome;
            if (arrived.empty() && (front_pending || in_flight >= max_in_flight || failure || next >= count)) {
                if (in_flight > 0) changed.wait(lock, [&] { return !arrived.empty(); });
            }
            for (auto& [index, result] : arrived) {
                for (Step& step : window) {
                    if (step.index != index) continue;
                    step.outcome = step.sink->finish(result);
                    --in_flight;
                    if (!*step.outcome) fail(index, step.outcome->error());
                }
            }
            arrived.clear();
        }

        // Finish completed steps in index order, up to the first failure.
        while (!window.empty() && window.front().outcome) {
            Step& front = window.front();
            if (failure && front.index >= failure->first) break;
            if (auto r = finished(front.index); !r) fail(front.index, r.error());
            window.pop_front();
        }
        if (failure && in_flight == 0) break;
    }
    if (failure) return std::move(failure->second);
    return ok();
}

}  // namespace torvane
