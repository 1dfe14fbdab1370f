/*
 * Finds the files a crashed program left in its working directory and matches the crash rules
 * against their ends. find_crash_files leaves a path empty when no file fits; diagnose_crash skips
 * empty paths and joins the remaining tails into one text.
 */
#include "core/crash_sources.h"

#include "core/process_output.h"

namespace torvane {
namespace {

// Whether `path` was written at or after `since` (a file of an earlier start is not this one's).
bool written_since(const fs::path& path, std::chrono::system_clock::time_point since) {
    std::error_code ec;
    const auto written = fs::last_write_time(path, ec);
    if (ec) return false;
    // The second of slack admits coarse file times: with `since` at 10.7 s, a file stamped 10 s
    // still passes, as 10 >= 9.7.
    return std::chrono::file_clock::to_sys(written) >= since - std::chrono::seconds(1);
}

}  // namespace

CrashFiles find_crash_files(const fs::path& work_dir, pid_t pid, std::chrono::system_clock::time_point since) {
    CrashFiles files;
    std::error_code ec;
    fs::file_time_type newest{};
    for (auto it = fs::directory_iterator(work_dir / "crash-reports", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with("crash-") || !name.ends_with(".txt") || !it->is_regular_file(ec)) continue;
        if (!written_since(it->path(), since)) continue;
        const auto written = it->last_write_time(ec);
        // The first match is taken without comparing times: the file clock's epoch is unspecified,
        // so the initial `newest` may lie later than any real file.
        if (files.crash_report.empty() || written > newest) {
            files.crash_report = it->path();
            newest = written;
        }
    }
    const fs::path fatal = work_dir / ("hs_err_pid" + std::to_string(pid) + ".log");
    if (fs::is_regular_file(fatal, ec) && written_since(fatal, since)) files.fatal_error = fatal;
    return files;
}

std::optional<CrashCause> diagnose_crash(const fs::path& output, const CrashFiles& files) {
    std::string evidence;
    for (const fs::path& source : {output, files.crash_report, files.fatal_error}) {
        if (source.empty()) continue;
        evidence += read_file_tail(source, CRASH_EVIDENCE_BYTES);
        evidence += '\n';
    }
    return match_crash_rules(evidence);
}

}  // namespace torvane
