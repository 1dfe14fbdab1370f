#include "core/download_batch.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "core/open_files.h"

namespace torvane {

size_t default_max_transfers() {
    size_t wanted = 16;
    if (const char* v = std::getenv("TORVANE_MAX_TRANSFERS"); v != nullptr) {
        long n = std::strtol(v, nullptr, 10);
        if (n >= 1 && n <= 64) wanted = static_cast<size_t>(n);
    }
    // Fewer at once rather than a failure when the process may open few files.
    return transfers_within_open_files(wanted);
}

namespace {

// Fetching steps a batch holds per transfer slot: those in flight and the verified files waiting
// for the steps before them to finish.
constexpr size_t WAITING_PER_TRANSFER = 64;
// Transfers started beyond those in flight, per transfer slot: they wait in the engine's queue and
// start there the moment a transfer ends, while this thread puts files in place or prepares more.
constexpr size_t QUEUED_PER_TRANSFER = 1;

}  // namespace

namespace {

// A step that fetches a file. Steps with nothing to fetch are not kept at all: between the first
// unfinished step and the next to prepare, every index without a FetchStep is done.
struct FetchStep {
    size_t index;
    std::shared_ptr<FileSink> sink;  // null once committed
    std::string error_context;
    fs::path path;
    std::string url;
    DownloadCheck check;
    bool refetched = false;  // fetched once more after a body that did not match
    TransferId transfer = 0;
    std::optional<Result<void>> outcome;  // set once the transfer has ended and been verified
};

}  // namespace

Result<void> run_download_batch(const HttpClient& client, size_t count,
                                const std::function<Result<std::optional<BatchDownload>>(size_t)>& prepare,
                                const std::function<Result<void>(size_t)>& finished,
                                const std::function<void(size_t)>& reached, size_t max_in_flight) {
    if (max_in_flight == 0) max_in_flight = 1;
    // Verified files wait (closed) under their temporary names until every earlier step is
    // finished, so the files in place after a failure are exactly those of a sequential run.
    // Steps are prepared as far ahead as the transfer slots and this many fetching steps (in
    // flight or waiting for their turn) allow: the bound holds memory, never the transfers, so a
    // slow early file or a few missing files among many present ones keep every slot busy.
    const size_t max_fetching = max_in_flight * WAITING_PER_TRANSFER;
    std::mutex mutex;
    std::condition_variable changed;
    // Transfer results arrive on the network thread; the calling thread does everything else.
    std::map<size_t, Result<long>> arrived;
    std::deque<FetchStep> fetching;  // fetching steps not yet finished, in index order
    std::set<fs::path> scheduled;    // paths fetched by those steps
    size_t front = 0;                // the first unfinished step
    size_t next = 0;                 // the next step to prepare
    size_t reported = 0;             // reached() has been called for the steps before this one
    size_t in_flight = 0;  // started, not yet arrived: running or waiting in the engine's queue
    const size_t max_started = max_in_flight * (1 + QUEUED_PER_TRANSFER);
    const TransferQueue queue = client.queue(max_in_flight);
    std::optional<std::pair<size_t, Error>> failure;

    auto fail = [&](size_t index, Error error) {
        if (failure && failure->first <= index) return;
        failure.emplace(index, std::move(error));
        // Whatever the transfers of later steps give is thrown away: end them now. Earlier ones
        // go on, since one of them may fail first.
        for (const FetchStep& step : fetching)
            if (step.index > index && step.sink && !step.outcome) client.cancel(step.transfer);
    };
    // Starts a step's transfer; its result arrives in `arrived`. Never under `mutex`: a transfer
    // that cannot start ends at once, on this thread.
    auto start = [&](FetchStep& step, const HttpRequest& request) {
        const size_t i = step.index;
        ++in_flight;
        step.transfer = client.start(
            request, step.sink,
            [&, i](Result<long> r) {
                std::lock_guard lock(mutex);
                // Results that arrive while this thread is busy are taken together: it is woken
                // once for the group, not once per transfer.
                const bool first = arrived.empty();
                arrived.emplace(i, std::move(r));
                if (first) changed.notify_one();
            },
            queue);
    };
    auto can_prepare = [&] {
        return !failure && next < count && in_flight < max_started && fetching.size() < max_fetching;
    };

    // Prepares steps and starts their transfers while there is room and nothing has failed.
    auto prepare_more = [&] {
        while (can_prepare()) {
            size_t i = next++;
            auto item = prepare(i);
            if (!item) {
                fail(i, item.error());
            } else if (*item && !scheduled.contains((*item)->path)) {
                BatchDownload& d = **item;
                scheduled.insert(d.path);
                FetchStep& step = fetching.emplace_back();
                step.index = i;
                step.sink = std::make_shared<FileSink>(d.url, d.path, d.check);
                step.error_context = std::move(d.error_context);
                step.path = std::move(d.path);
                step.url = std::move(d.url);
                step.check = std::move(d.check);
                start(step, HttpRequest::get(step.url));
            }
            // Otherwise nothing to fetch, or an earlier unfinished step fetches the same file: done
            // once the steps before it are.
            //
            // A long run of such steps ends here now and then, so that the finished ones are let go.
            if (next - front >= max_fetching && (fetching.empty() || fetching.front().index > front)) break;
        }
    };

    for (;;) {
        prepare_more();
        if (front == next && (failure || next == count)) break;

        // Collect whatever transfers have ended; wait when none has and nothing else can move.
        std::vector<FetchStep*> refetch;  // bodies that did not match, to fetch once more
        {
            std::unique_lock lock(mutex);
            const bool front_done = front < next && (fetching.empty() || fetching.front().index > front ||
                                                     fetching.front().outcome.has_value());
            const bool can_finish = front_done && !(failure && front >= failure->first);
            if (arrived.empty() && !can_finish && !can_prepare() && in_flight > 0) {
                changed.wait(lock, [&] { return !arrived.empty(); });
            }
            for (auto& [index, result] : arrived) {
                auto it = std::lower_bound(fetching.begin(), fetching.end(), index,
                                           [](const FetchStep& s, size_t i) { return s.index < i; });
                FetchStep& step = *it;
                step.outcome = step.sink->complete(result);
                --in_flight;
                if (!*step.outcome && step.sink->mismatched() && !step.refetched && !(failure && failure->first < index)) {
                    // A cache may have served a bad copy once: the origin's copy decides.
                    client.options().log.write("http refetch GET " + step.url + ": " + step.outcome->error().message);
                    step.refetched = true;
                    step.outcome.reset();
                    step.sink = std::make_shared<FileSink>(step.url, step.path, step.check);
                    refetch.push_back(&step);
                } else if (!*step.outcome) {
                    step.sink.reset();
                    Error e = std::move(*step.outcome).error();
                    if (!step.error_context.empty()) e = std::move(e).wrap(step.error_context);
                    step.outcome = Result<void>(e);
                    fail(index, std::move(e));  // a cancelled step comes after the failure: no change
                }
            }
            arrived.clear();
        }
        for (FetchStep* step : refetch) start(*step, refetch_request(step->url));
        // The slots just freed are filled before any file is put in place: the next transfers
        // are not held up by the renames and reports below.
        prepare_more();

        // Put files in place and finish steps in index order, up to the first failure. Each step
        // is "reached" first, as a sequential run would start it, the failing one included.
        while (front < next) {
            if (reported == front && reached) reached(front);
            reported = std::max(reported, front + 1);
            if (failure && front >= failure->first) break;
            const bool fetches = !fetching.empty() && fetching.front().index == front;
            if (fetches) {
                FetchStep& step = fetching.front();
                if (!step.outcome) break;
                auto committed = step.sink->commit();
                step.sink.reset();
                scheduled.erase(step.path);
                fetching.pop_front();
                if (!committed) {
                    fail(front, std::move(committed).error());
                    break;
                }
            }
            if (auto r = finished(front); !r) {
                fail(front, r.error());
                break;
            }
            ++front;
        }
        if (failure && in_flight == 0) break;
    }
    // Every transfer has ended; the verified files of steps after a failure are dropped.
    for (FetchStep& step : fetching)
        if (step.sink) step.sink->discard();
    if (failure) return std::move(failure->second);
    return ok();
}

}  // namespace torvane
