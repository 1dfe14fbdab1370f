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
// releases `guard` (the watcher now owns the id), emits `started_event` {id, pid} and returns the
// pid. Only after that emission does the watcher, once the process has ended, remove `id` from
// `running` and emit `exited_event` {id, code, signal} (exit status or null, signal number or
// null): started always comes before exited, even for a process that ends at once.
// `events` must outlive the process (the shell does). Both ends go to `log` with the pid and the
// exit status.
Result<uint32_t> watch_until_exit(Process process, const std::string& id, EventSink& events,
                                  std::shared_ptr<RunningEntries> running, RunningEntryGuard& guard,
                                  std::string_view started_event, std::string_view exited_event, const Log& log);

}  // namespace torvane
