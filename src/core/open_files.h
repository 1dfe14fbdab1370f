#pragma once

#include <cstddef>

namespace torvane {

// Raises this process's soft limit of open files towards its hard limit (to at most 4096), as a
// program that holds many connections and files at once should: many sessions start with a soft
// limit far below what the system allows. Returns the soft limit in force afterwards. Call once at
// start-up, before any thread.
size_t raise_open_file_limit();

// How many of `wanted` transfers in flight the open-file limit allows, at least 1: each transfer
// holds a connection and a temporary file, the connection cache keeps a few idle connections,
// the documents fetched meanwhile and the files being hashed hold some, and the rest of the
// process (log, lock, the event loop's descriptors) about a dozen.
size_t transfers_within_open_files(size_t wanted);

}  // namespace torvane
