#include "core/exit_watcher.h"

#include <future>
#include <system_error>
#include <thread>

namespace torvane {
namespace {

// {"id", "code", "signal"}: the exit status when the process exited, the signal number when one
// ended it; null for what does not apply, both null when the wait itself failed.
Json exited_payload(const std::string& id, const Result<ExitStatus>& status, const Json& report) {
    Json payload = Json::object();
    payload["id"] = id;
    payload["code"] = status && status->code ? Json(*status->code) : Json(nullptr);
    payload["signal"] = status && status->signal != 0 ? Json(status->signal) : Json(nullptr);
    payload["cause"] = nullptr;
    payload["message"] = nullptr;
    payload["action"] = nullptr;
    if (report.is_object()) {
        for (const auto& [key, value] : report.items()) payload[key] = value;
    }
    return payload;
}

// How long the watcher waits, after the end, for output still on its way (a program's own
// children may hold the pipe open long after it ended).
constexpr std::chrono::seconds OUTPUT_GRACE{2};

// "game-exited vexo, pid 1234, status 0" (or "signal 9", or why the wait failed).
std::string exit_line(const std::string& event, const std::string& id, uint32_t pid, const Result<ExitStatus>& end) {
    std::string line = event + " " + id + ", pid " + std::to_string(pid) + ", ";
    if (!end) return line + "wait failed: " + end.error().chain();
    if (end->code) return line + "status " + std::to_string(*end->code);
    return line + "signal " + std::to_string(end->signal);
}

bool ended_badly(const Result<ExitStatus>& status) { return status && !status->success(); }

}  // namespace

Result<uint32_t> watch_until_exit(Process process, const std::string& id, EventSink& events,
                                  std::shared_ptr<RunningEntries> running, RunningEntryGuard& guard,
                                  std::string_view started_event, std::string_view exited_event, const Log& log,
                                  EndReport end_report) {
    const auto pid = static_cast<uint32_t>(process.pid());
    log.write(std::string(started_event) + " " + id + ", pid " + std::to_string(pid));
    // The watcher reports the end only once the start has been emitted, however soon the process
    // ends: the page always sees started, then exited.
    std::promise<void> start_emitted;
    std::shared_future<void> start_known = start_emitted.get_future().share();
    try {
        std::thread([process = std::move(process), id, &events, running, start_known,
                     exited = std::string(exited_event), log, pid, end_report = std::move(end_report)]() mutable {
            Result<ExitStatus> status = process.wait();  // a failed wait means the process is gone all the same
            Json report = end_report ? end_report(status) : Json();
            std::string line = exit_line(exited, id, pid, status);
            if (report.is_object() && report.contains("cause") && report["cause"].is_string()) {
                line += ", cause " + report["cause"].get<std::string>();
            }
            log.write(line);
            start_known.wait();
            running->remove(id);
            events.emit(exited, exited_payload(id, status, report));
        }).detach();
    } catch (const std::system_error& ex) {
        // The process runs but nobody would ever see it end: report the start as failed.
        return Error("échec du lancement : " + std::string(ex.what()));
    }
    guard.release();
    Json payload = Json::object();
    payload["id"] = id;
    payload["pid"] = pid;
    events.emit(started_event, payload);
    start_emitted.set_value();
    return pid;
}

EndReport crash_end_report(std::shared_ptr<StartRecords> records, StartRecord start,
                           std::shared_ptr<ProcessOutput> output, std::function<Json(const CrashCause&)> action) {
    return [records = std::move(records), start = std::move(start), output = std::move(output),
            action = std::move(action)](const Result<ExitStatus>& status) {
        if (output) (void)output->wait_drained(OUTPUT_GRACE);
        Json report = {{"cause", nullptr}, {"message", nullptr}, {"action", nullptr}};
        std::optional<CrashCause> cause;
        CrashFiles files;
        if (ended_badly(status)) {
            files = find_crash_files(start.work_dir, static_cast<pid_t>(start.pid), start.started_at);
            cause = diagnose_crash(start.output, files);
        }
        if (cause) {
            report["cause"] = cause->id;
            report["message"] = cause->message;
            if (action) report["action"] = action(*cause);
        }
        records->ended(start.id, start.pid, status ? *status : ExitStatus{}, std::move(cause), std::move(files));
        return report;
    };
}

}  // namespace torvane
