#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/download.h"
#include "core/error.h"
#include "core/http_client.h"

namespace torvane {

// A batch runs numbered steps in order, as if one after another, while fetching their files many at
// once. A step may fetch one file (its StepFile); a StepList is the steps of one stage of an
// installation (the libraries, the assets, the pack's files…), and stages run as one batch.

// The file a step fetches.
struct StepFile {
    StepFile(std::string url_, fs::path path_, DownloadCheck check_ = {}, std::string error_context_ = {})
        : url(std::move(url_)), path(std::move(path_)), check(std::move(check_)), error_context(std::move(error_context_)) {}

    std::string url;
    fs::path path;
    DownloadCheck check;
    // When set, a failure of this transfer is reported as this message around the transfer's
    // own error (e.g. "lib fabric <coordinate>").
    std::string error_context;
};

// How many transfers a batch keeps in flight: 16, or TORVANE_MAX_TRANSFERS when set (1 gives the
// one-at-a-time behaviour, for comparison in the benchmark).
size_t default_max_transfers();

// Runs `count` steps in order as if one after another, with up to `max_in_flight` transfers
// at once, so that nothing observable changes but time:
//  - prepare(i) is called on the calling thread in index order, possibly well ahead of step i's
//    turn (presence tests go there, never reports). It returns the file to fetch, nullopt when
//    there is nothing to fetch, or an error that fails step i. A path that an earlier step of
//    this batch is still fetching is not fetched twice (the later step counts as done once the
//    earlier is); one fetched already is prepare's to see.
//  - reached(i) is called on the calling thread in index order when every step before i is
//    finished, where a sequential run would start step i ("before" reports go there), the
//    failing step included and none after it.
//  - finished(i) is called on the calling thread in index order once steps 0…i are complete
//    ("after" reports go there). It may fail step i.
//  - Steps with nothing to fetch never hold the others back: steps are prepared as far ahead as
//    the transfer slots allow, up to a number of fetched files waiting for their turn that only
//    bounds memory. So one slow early file or a few missing files among many present ones keep
//    every slot busy.
//  - After a failure no new transfer starts and those of later steps are cancelled at once;
//    earlier ones go on, since one of them may fail first. The error returned is that of the
//    first failing step in index order, as soon as every step before it is complete; no
//    temporary is left behind and no file of a step after it is put in place.
Result<void> run_download_batch(const HttpClient& client, size_t count,
                                const std::function<Result<std::optional<StepFile>>(size_t)>& prepare,
                                const std::function<Result<void>(size_t)>& finished,
                                const std::function<void(size_t)>& reached,
                                size_t max_in_flight = default_max_transfers());
// The same without "before" reports.
inline Result<void> run_download_batch(const HttpClient& client, size_t count,
                                       const std::function<Result<std::optional<StepFile>>(size_t)>& prepare,
                                       const std::function<Result<void>(size_t)>& finished,
                                       size_t max_in_flight = default_max_transfers()) {
    return run_download_batch(client, count, prepare, finished, std::function<void(size_t)>(), max_in_flight);
}

// A list of steps for run_download_batch, with the callbacks of that list: one stage of an
// installation (the libraries, the assets, the pack's files…) that runs in one batch with the
// others. `finished` and `reached` may be empty.
struct StepList {
    size_t count = 0;
    std::function<Result<std::optional<StepFile>>(size_t)> prepare;
    std::function<Result<void>(size_t)> finished = {};
    std::function<void(size_t)> reached = {};
};

// One step that fetches nothing: at its turn it reports (`reached`), then fails with `error` when
// set, so that an error known in advance (a document that could not be fetched) is met exactly
// where a run one step at a time would meet it, after every step before it.
StepList step_without_file(std::function<void()> reached, std::optional<Error> error = std::nullopt);

// Runs the lists one after another as the steps of one run_download_batch: the steps of a later
// list are prepared, and their files fetched, while those of earlier lists are still in flight;
// reports and failures come in the order of the lists, as if each ran after the one before.
Result<void> run_download_batch(const HttpClient& client, const std::vector<StepList>& lists,
                                size_t max_in_flight = default_max_transfers());

}  // namespace torvane
