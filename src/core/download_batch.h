#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/download.h"
#include "core/error.h"
#include "core/http_client.h"

namespace torvane {

// One file a batch step may fetch.
struct BatchDownload {
    BatchDownload(std::string url_, fs::path path_, DownloadCheck check_ = {}, std::string error_context_ = {})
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
                                const std::function<Result<std::optional<BatchDownload>>(size_t)>& prepare,
                                const std::function<Result<void>(size_t)>& finished,
                                const std::function<void(size_t)>& reached,
                                size_t max_in_flight = default_max_transfers());
// The same without "before" reports.
inline Result<void> run_download_batch(const HttpClient& client, size_t count,
                                       const std::function<Result<std::optional<BatchDownload>>(size_t)>& prepare,
                                       const std::function<Result<void>(size_t)>& finished,
                                       size_t max_in_flight = default_max_transfers()) {
    return run_download_batch(client, count, prepare, finished, std::function<void(size_t)>(), max_in_flight);
}

}  // namespace torvane
