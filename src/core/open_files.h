#pragma once

#include <cstddef>

namespace torvane {

// Raises this process's soft limit of open files towards its hard limit (to at most 4096), as a
// program that holds many connections and files at once should: many sessions start with a soft
// limit far below what the system allows. Returns the soft limit in force afterwards. Call once at
// start-up, before any thread.
size_t raise_open_file_limit();

// How many descriptors this process holds open now.
size_t open_descriptors();

// How many of `wanted` transfers in flight the open-file limit allows, at least 1, judged when a
// batch starts: the descriptors held then stay (whatever holds them: the log, the lock, the
// engine, idle connections, the window's libraries, a batch already running), a margin is kept
// for what comes meanwhile (the documents fetched beside the batch, the files being hashed), and
// each transfer holds a connection and a temporary file.
size_t transfers_within_open_files(size_t wanted);

}  // namespace torvane
