#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/events.h"
#include "core/log.h"
#include "core/process.h"
#include "core/running_entries.h"

namespace torvane {

// The end of a started game or app: hands `process` to a detached thread that waits for it,
// then removes `id` from `running` and emits `exited_event` {id}; once that thread runs, emits
// `started_event` {id, pid} and releases `guard` (the watcher now owns the id). Returns the pid.
// A process that ends at once may have its exit event emitted before its start event.
// `events` must outlive the process (the shell does). Both ends go to `log` with the pid and the
// exit status.
Result<uint32_t> watch_until_exit(Process process, const std::string& id, EventSink& events,
                                  std::shared_ptr<RunningEntries> running, RunningEntryGuard& guard,
                                  std::string_view started_event, std::string_view exited_event, const Log& log);

}  // namespace torvane
