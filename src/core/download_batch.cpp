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
// start there the moment a transfer ends, while the calling thread puts files in place or prepares
// more.
constexpr size_t QUEUED_PER_TRANSFER = 1;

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

// One run of run_download_batch. Transfer results arrive on the network thread, into `m_arrived`;
// the calling thread does everything else.
//
// Verified files wait (closed) under their temporary names until every earlier step is finished,
// so the files in place after a failure are exactly those of a sequential run. Steps are prepared
// as far ahead as the transfer slots and a number of fetching steps (in flight or waiting for
// their turn) allow: that bound holds memory, never the transfers, so a slow early file or a few
// missing files among many present ones keep every slot busy.
class BatchRun {
public:
    BatchRun(const HttpClient& client, size_t count,
             const std::function<Result<std::optional<BatchDownload>>(size_t)>& prepare,
             const std::function<Result<void>(size_t)>& finished, const std::function<void(size_t)>& reached,
             size_t max_in_flight)
        : m_client(client),
          m_count(count),
          m_prepare(prepare),
          m_finished(finished),
          m_reached(reached),
          m_max_fetching(max_in_flight * WAITING_PER_TRANSFER),
          m_max_started(max_in_flight * (1 + QUEUED_PER_TRANSFER)),
          m_queue(client.queue(max_in_flight)) {}

    Result<void> run() {
        for (;;) {
            prepare_more();
            if (m_front == m_next && (m_failure || m_next == m_count)) break;
            for (FetchStep* step : take_arrived()) start(*step, refetch_request(step->url));
            // The slots just freed are filled before any file is put in place: the next transfers
            // are not held up by the renames and reports below.
            prepare_more();
            finish_in_order();
            if (m_failure && m_in_flight == 0) break;
        }
        // Every transfer has ended; the verified files of steps after a failure are dropped.
        for (FetchStep& step : m_fetching)
            if (step.sink) step.sink->discard();
        if (m_failure) return std::move(m_failure->second);
        return ok();
    }

private:
    bool can_prepare() const {
        return !m_failure && m_next < m_count && m_in_flight < m_max_started && m_fetching.size() < m_max_fetching;
    }

    // Prepares steps and starts their transfers while there is room and nothing has failed.
    void prepare_more() {
        while (can_prepare()) {
            const size_t i = m_next++;
            auto item = m_prepare(i);
            if (!item) {
                fail(i, item.error());
            } else if (*item && !m_scheduled.contains((*item)->path)) {
                BatchDownload& d = **item;
                m_scheduled.insert(d.path);
                FetchStep& step = m_fetching.emplace_back();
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
            if (m_next - m_front >= m_max_fetching && (m_fetching.empty() || m_fetching.front().index > m_front)) break;
        }
    }

    // Starts a step's transfer; its result arrives in `m_arrived`. Never under `m_mutex`: a transfer
    // that cannot start ends at once, on this thread.
    void start(FetchStep& step, const HttpRequest& request) {
        const size_t i = step.index;
        ++m_in_flight;
        step.transfer = m_client.start(
            request, step.sink,
            [this, i](Result<long> r) {
                std::lock_guard lock(m_mutex);
                // Results that arrive while this thread is busy are taken together: it is woken
                // once for the group, not once per transfer.
                const bool first = m_arrived.empty();
                m_arrived.emplace(i, std::move(r));
                if (first) m_changed.notify_one();
            },
            m_queue);
    }

    void fail(size_t index, Error error) {
        if (m_failure && m_failure->first <= index) return;
        m_failure.emplace(index, std::move(error));
        // Whatever the transfers of later steps give is thrown away: end them now. Earlier ones
        // go on, since one of them may fail first.
        for (const FetchStep& step : m_fetching)
            if (step.index > index && step.sink && !step.outcome) m_client.cancel(step.transfer);
    }

    // Whether the first unfinished step can be finished now.
    bool front_can_finish() const {
        const bool done = m_front < m_next && (m_fetching.empty() || m_fetching.front().index > m_front ||
                                               m_fetching.front().outcome.has_value());
        return done && !(m_failure && m_front >= m_failure->first);
    }

    // Verifies whatever transfers have ended, waiting when none has and nothing else can move.
    // Returns the steps whose body did not match, to fetch once more.
    std::vector<FetchStep*> take_arrived() {
        std::map<size_t, Result<long>> arrived;
        {
            std::unique_lock lock(m_mutex);
            if (m_arrived.empty() && !front_can_finish() && !can_prepare() && m_in_flight > 0) {
                m_changed.wait(lock, [&] { return !m_arrived.empty(); });
            }
            arrived.swap(m_arrived);
        }
        std::vector<FetchStep*> refetch;
        for (auto& [index, result] : arrived) {
            auto it = std::lower_bound(m_fetching.begin(), m_fetching.end(), index,
                                       [](const FetchStep& s, size_t i) { return s.index < i; });
            FetchStep& step = *it;
            step.outcome = step.sink->complete(result);
            --m_in_flight;
            if (!*step.outcome && step.sink->mismatched() && !step.refetched && !(m_failure && m_failure->first < index)) {
                // A cache may have served a bad copy once: the origin's copy decides.
                m_client.options().log.write("http refetch GET " + step.url + ": " + step.outcome->error().message);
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
        return refetch;
    }

    // Puts files in place and finishes steps in index order, up to the first failure. Each step is
    // "reached" first, as a sequential run would start it, the failing one included.
    void finish_in_order() {
        while (m_front < m_next) {
            if (m_reported == m_front && m_reached) m_reached(m_front);
            m_reported = std::max(m_reported, m_front + 1);
            if (m_failure && m_front >= m_failure->first) break;
            const bool fetches = !m_fetching.empty() && m_fetching.front().index == m_front;
            if (fetches) {
                FetchStep& step = m_fetching.front();
                if (!step.outcome) break;
                auto committed = step.sink->commit();
                step.sink.reset();
                m_scheduled.erase(step.path);
                m_fetching.pop_front();
                if (!committed) {
                    fail(m_front, std::move(committed).error());
                    break;
                }
            }
            if (auto r = m_finished(m_front); !r) {
                fail(m_front, r.error());
                break;
            }
            ++m_front;
        }
    }

    const HttpClient& m_client;
    const size_t m_count;
    const std::function<Result<std::optional<BatchDownload>>(size_t)>& m_prepare;
    const std::function<Result<void>(size_t)>& m_finished;
    const std::function<void(size_t)>& m_reached;
    const size_t m_max_fetching;
    const size_t m_max_started;
    const TransferQueue m_queue;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<size_t, Result<long>> m_arrived;  // GUARDED_BY(m_mutex)

    std::deque<FetchStep> m_fetching;  // fetching steps not yet finished, in index order
    std::set<fs::path> m_scheduled;    // paths fetched by those steps
    size_t m_front = 0;                // the first unfinished step
    size_t m_next = 0;                 // the next step to prepare
    size_t m_reported = 0;             // reached() has been called for the steps before this one
    size_t m_in_flight = 0;            // started, not yet arrived: running or waiting in the engine's queue
    std::optional<std::pair<size_t, Error>> m_failure;
};

}  // namespace

Result<void> run_download_batch(const HttpClient& client, size_t count,
                                const std::function<Result<std::optional<BatchDownload>>(size_t)>& prepare,
                                const std::function<Result<void>(size_t)>& finished,
                                const std::function<void(size_t)>& reached, size_t max_in_flight) {
    return BatchRun(client, count, prepare, finished, reached, std::max<size_t>(1, max_in_flight)).run();
}

}  // namespace torvane
