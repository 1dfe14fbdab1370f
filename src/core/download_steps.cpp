#include "core/download_steps.h"

#include <algorithm>
#include <utility>

namespace torvane {

DownloadSteps checkpoint(std::function<void()> reached, std::optional<Error> error) {
    DownloadSteps step;
    step.count = 1;
    step.prepare = [error = std::move(error)](size_t) -> Result<std::optional<BatchDownload>> {
        if (error) return *error;
        return std::optional<BatchDownload>();
    };
    if (reached) step.reached = [reached = std::move(reached)](size_t) { reached(); };
    return step;
}

Result<void> run_download_steps(const HttpClient& client, const std::vector<DownloadSteps>& lists,
                                size_t max_in_flight) {
    // starts[k]: the batch index of list k's first step.
    std::vector<size_t> starts;
    starts.reserve(lists.size());
    size_t count = 0;
    for (const DownloadSteps& list : lists) {
        starts.push_back(count);
        count += list.count;
    }
    // The list holding batch index i, and i's index within it: the last list starting at or
    // before i (an empty list starts where the next one does, so it is never that last one).
    auto locate = [&](size_t i) {
        size_t k = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), i) - starts.begin()) - 1;
        return std::pair<const DownloadSteps&, size_t>(lists[k], i - starts[k]);
    };
    auto prepare = [&](size_t i) {
        auto [list, j] = locate(i);
        return list.prepare(j);
    };
    auto finished = [&](size_t i) -> Result<void> {
        auto [list, j] = locate(i);
        return list.finished ? list.finished(j) : ok();
    };
    auto reached = [&](size_t i) {
        auto [list, j] = locate(i);
        if (list.reached) list.reached(j);
    };
    return run_download_batch(client, count, prepare, finished, reached, max_in_flight);
}

}  // namespace torvane
