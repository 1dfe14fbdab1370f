#include "core/open_files.h"

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace torvane {

namespace {

constexpr rlim_t WANTED_OPEN_FILES = 4096;
// Descriptors that a batch's neighbours may open while it runs: the documents fetched beside it
// and their connections (4), the engine's workers hashing and writing files (2), idle connections
// the cache keeps beyond the batch's own, a resolver's socket pair for a new connection, the log
// reopened by a rotation, and what a window opens meanwhile.
constexpr size_t MARGIN_OPEN_FILES = 16;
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

size_t open_descriptors() {
    // /dev/fd lists this process's descriptors (on Linux through /proc/self/fd), the one that reads
    // the listing among them.
    std::error_code ec;
    size_t count = 0;
    for (std::filesystem::directory_iterator it("/dev/fd", ec), end; !ec && it != end; it.increment(ec)) ++count;
    return count > 0 ? count - 1 : 0;
}

size_t transfers_within_open_files(size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::max<size_t>(wanted, 1);
    const size_t open_files = static_cast<size_t>(limit.rlim_cur);
    const size_t reserved = open_descriptors() + MARGIN_OPEN_FILES;
    const size_t room = open_files > reserved ? (open_files - reserved) / OPEN_FILES_PER_TRANSFER : 0;
    return std::clamp<size_t>(room, 1, std::max<size_t>(wanted, 1));
}

}  // namespace torvane
