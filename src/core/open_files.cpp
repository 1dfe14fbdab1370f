#include "core/open_files.h"

#include <sys/resource.h>

#include <algorithm>

namespace torvane {

namespace {

constexpr rlim_t WANTED_OPEN_FILES = 4096;
// Descriptors held whatever the number of transfers: standard streams, the support log, the
// data root's lock, the transfer engine's wake-up and poll descriptors, the idle connections the
// cache keeps beyond one per transfer, the documents fetched at once and the files being hashed.
constexpr size_t FIXED_OPEN_FILES = 24;
// A transfer's connection and its temporary file.
constexpr size_t OPEN_FILES_PER_TRANSFER = 2;

}  // namespace

size_t raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? WANTED_OPEN_FILES : std::min(limit.rlim_max, WANTED_OPEN_FILES);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
        rlimit raised = limit;
        raised.rlim_cur = wanted;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? static_cast<size_t>(WANTED_OPEN_FILES) : static_cast<size_t>(limit.rlim_cur);
}

size_t transfers_within_open_files(size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::max<size_t>(wanted, 1);
    const size_t open_files = static_cast<size_t>(limit.rlim_cur);
    const size_t room = open_files > FIXED_OPEN_FILES ? (open_files - FIXED_OPEN_FILES) / OPEN_FILES_PER_TRANSFER : 0;
    return std::clamp<size_t>(room, 1, std::max<size_t>(wanted, 1));
}

}  // namespace torvane
