#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/crash_rules.h"
#include "core/paths.h"

namespace torvane {

// What a program that ended badly left behind in its working directory, besides its output.
struct CrashFiles {
    fs::path crash_report;  // the newest "crash-reports/crash-*.txt" written since the start
    fs::path fatal_error;   // the JVM's "hs_err_pid<pid>.log" written since the start
};
CrashFiles find_crash_files(const fs::path& work_dir, pid_t pid, std::chrono::system_clock::time_point since);

// How much of the end of each source the rules read.
inline constexpr uint64_t CRASH_EVIDENCE_BYTES = 512 * 1024;

// The cause found by the rules in the end of the kept output, the crash report and the fatal
// error log (any of them may be missing); nothing when no rule matches.
std::optional<CrashCause> diagnose_crash(const fs::path& output, const CrashFiles& files);

}  // namespace torvane
