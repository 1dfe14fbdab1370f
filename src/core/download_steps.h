#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "core/download_batch.h"

namespace torvane {

// A list of steps for run_download_batch, with the callbacks of that list: one stage of an
// installation (the libraries, the assets, the pack's files…) that runs in one batch with the
// others. `finished` and `reached` may be empty.
struct DownloadSteps {
    size_t count = 0;
    std::function<Result<std::optional<BatchDownload>>(size_t)> prepare;
    std::function<Result<void>(size_t)> finished = {};
    std::function<void(size_t)> reached = {};
};

// One step that fetches nothing: at its turn it reports (`reached`), then fails with `error` when
// set, so that an error known in advance (a document that could not be fetched) is met exactly
// where a run one step at a time would meet it, after every step before it.
DownloadSteps checkpoint(std::function<void()> reached, std::optional<Error> error = std::nullopt);

// Runs the lists one after another as the steps of one run_download_batch: the steps of a later
// list are prepared, and their files fetched, while those of earlier lists are still in flight;
// reports and failures come in the order of the lists, as if each ran after the one before.
Result<void> run_download_steps(const HttpClient& client, const std::vector<DownloadSteps>& lists,
                                size_t max_in_flight = default_max_transfers());

}  // namespace torvane
