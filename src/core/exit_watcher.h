#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/events.h"
#include "core/log.h"
#include "core/process.h"
#include "core/process_output.h"
#include "core/running_entries.h"
#include "core/start_records.h"

namespace torvane {

// What the exited event tells besides the status: called on the watcher's thread once the
// process has ended, before the event; the keys it answers follow "signal" in the payload.
using EndReport = std::function<Json(const Result<ExitStatus>&)>;

// The end report of a started game or app whose start is `start` (already in `records`): waits a
// moment for the rest of its output (`output` may be null), and when it ended badly (a non-zero
// status or a signal) looks for its crash files and matches the crash rules. Records the end in
// `records` and answers {"cause", "message", "action"}: the rule's id and sentence, and
// `action(cause)`; all three null after a normal end or when no rule matched.
EndReport crash_end_report(std::shared_ptr<StartRecords> records, StartRecord start,
                           std::shared_ptr<ProcessOutput> output, std::function<Json(const CrashCause&)> action);

// The end of a started game or app: hands `process` to a detached thread that waits for it,
// releases `guard` (the watcher now owns the id), emits `started_event` {id, pid} and returns the
// pid. Only after that emission does the watcher, once the process has ended, remove `id` from
// `running` and emit `exited_event` {id, code, signal, …} (exit status or null, signal number or
// null, then the end report's keys): started always comes before exited, even for a process that ends at once.
// `events` must outlive the process (the shell does). Both ends go to `log` with the pid and the
// exit status, and the cause when one was found. `end_report` adds its keys to the exited payload;
// without one they are "cause", "message" and "action", all null.
Result<uint32_t> watch_until_exit(Process process, const std::string& id, EventSink& events,
                                  std::shared_ptr<RunningEntries> running, RunningEntryGuard& guard,
                                  std::string_view started_event, std::string_view exited_event, const Log& log,
                                  EndReport end_report = {});

}  // namespace torvane
