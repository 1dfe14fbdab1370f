#include "core/download_batch.h"

#include <algorithm>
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
    std::string error_context;
    fs::path path;
    std::optional<TransferId> transfer;
    std::optional<Result<void>> outcome;  // set once the transfer has ended and been verified
};

}  // namespace

Result<void> run_download_batch(const HttpClient& client, size_t count,
                                const std::function<Result<std::optional<BatchDownload>>(size_t)>& prepare,
                                const std::function<Result<void>(size_t)>& finished, size_t max_in_flight) {
    if (max_in_flight == 0) max_in_flight = 1;
    // Verified files wait (closed) under their temporary names until every earlier step is
    // finished, so the files in place after a failure are exactly those of a sequential run. The
    // started steps run at most max_in_flight past the first unfinished one: after a failure, no
    // more "before" reports and requests than the transfers in flight have run ahead of it.
    const size_t max_window = max_in_flight + 1;
    std::mutex mutex;
    std::condition_variable changed;
    // Transfer results arrive on the network thread; the calling thread does everything else.
    std::map<size_t, Result<long>> arrived;
    std::deque<Step> window;       // started steps not yet finished, in index order
    std::set<fs::path> scheduled;  // paths fetched by steps in the window
    size_t next = 0, in_flight = 0;
    std::optional<std::pair<size_t, Error>> failure;

    auto fail = [&](size_t index, Error error) {
        if (failure && failure->first <= index) return;
        failure.emplace(index, std::move(error));
        // Whatever the transfers of later steps give is thrown away: end them now. Earlier ones
        // go on, since one of them may fail first.
        for (const Step& step : window)
            if (step.index > index && step.transfer && !step.outcome) client.cancel(*step.transfer);
    };

    for (;;) {
        // Start steps while there is room and nothing has failed.
        while (!failure && next < count && in_flight < max_in_flight && window.size() < max_window) {
            size_t i = next++;
            Step step{i, nullptr, {}, {}, std::nullopt, std::nullopt};
            auto item = prepare(i);
            if (!item) {
                step.outcome = Result<void>(item.error());
            } else if (*item && !scheduled.contains((*item)->path)) {
                BatchDownload& d = **item;
                scheduled.insert(d.path);
                step.sink = std::make_shared<FileSink>(d.url, d.path, d.check);
                step.error_context = std::move(d.error_context);
                step.path = std::move(d.path);
                ++in_flight;
                step.transfer = client.start(HttpRequest::get(d.url), step.sink, [&, i](Result<long> r) {
                    std::lock_guard lock(mutex);
                    arrived.emplace(i, std::move(r));
                    changed.notify_one();
                });
            } else {
                // Nothing to fetch, or an earlier step of the window fetches the same file.
                step.outcome = ok();
            }
            if (step.outcome && !*step.outcome) fail(i, step.outcome->error());
            window.push_back(std::move(step));
        }
        if (window.empty()) break;

        // Collect whatever transfers have ended; wait when none has and nothing else can move.
        {
            std::unique_lock lock(mutex);
            bool can_start = !failure && next < count && in_flight < max_in_flight && window.size() < max_window;
            const Step& front = window.front();
            bool can_finish = front.outcome && !(failure && front.index >= failure->first);
            if (arrived.empty() && !can_finish && !can_start && in_flight > 0) {
                changed.wait(lock, [&] { return !arrived.empty(); });
            }
            for (auto& [index, result] : arrived) {
                Step& step = window[index - window.front().index];
                step.outcome = step.sink->complete(result);
                --in_flight;
                if (!*step.outcome) {
                    step.sink.reset();
                    Error e = std::move(*step.outcome).error();
                    if (!step.error_context.empty()) e = std::move(e).wrap(step.error_context);
                    step.outcome = Result<void>(e);
                    fail(index, std::move(e));  // a cancelled step comes after the failure: no change
                }
            }
            arrived.clear();
        }

        // Put files in place and finish steps in index order, up to the first failure.
        while (!window.empty() && window.front().outcome) {
            Step& front = window.front();
            if (failure && front.index >= failure->first) break;
            if (front.sink) {
                auto committed = front.sink->commit();
                front.sink.reset();
                scheduled.erase(front.path);
                if (!committed) {
                    fail(front.index, std::move(committed).error());
                    break;
                }
            }
            if (auto r = finished(front.index); !r) {
                fail(front.index, r.error());
                break;
            }
            window.pop_front();
        }
        if (failure && in_flight == 0) break;
    }
    // Every transfer has ended; the verified files of steps after a failure are dropped.
    for (Step& step : window)
        if (step.sink) step.sink->discard();
    if (failure) return std::move(failure->second);
    return ok();
}

}  // namespace torvane
