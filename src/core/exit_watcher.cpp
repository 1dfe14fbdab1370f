#include "core/exit_watcher.h"

#include <future>
#include <system_error>
#include <thread>

namespace torvane {
namespace {

// {"id", "code", "signal"}: the exit status when the process exited, the signal number when one
// ended it; null for what does not apply, both null when the wait itself failed.
Json exited_payload(const std::string& id, const Result<ExitStatus>& status) {
    Json payload = Json::object();
    payload["id"] = id;
    payload["code"] = status && status->code ? Json(*status->code) : Json(nullptr);
    payload["signal"] = status && status->signal != 0 ? Json(status->signal) : Json(nullptr);
    return payload;
}

// "game-exited vexo, pid 1234, status 0" (or "signal 9", or why the wait failed).
std::string exit_line(const std::string& event, const std::string& id, uint32_t pid, const Result<ExitStatus>& end) {
    std::string line = event + " " + id + ", pid " + std::to_string(pid) + ", ";
    if (!end) return line + "wait failed: " + end.error().chain();
    if (end->code) return line + "status " + std::to_string(*end->code);
    return line + "signal " + std::to_string(end->signal);
}

}  // namespace

Result<uint32_t> watch_until_exit(Process process, const std::string& id, EventSink& events,
                                  std::shared_ptr<RunningEntries> running, RunningEntryGuard& guard,
                                  std::string_view started_event, std::string_view exited_event, const Log& log) {
    const auto pid = static_cast<uint32_t>(process.pid());
    log.write(std::string(started_event) + " " + id + ", pid " + std::to_string(pid));
    // The watcher reports the end only once the start has been emitted, however soon the process
    // ends: the page always sees started, then exited.
    std::promise<void> start_emitted;
    std::shared_future<void> start_known = start_emitted.get_future().share();
    try {
        std::thread([process = std::move(process), id, &events, running, start_known,
                     exited = std::string(exited_event), log, pid]() mutable {
            Result<ExitStatus> status = process.wait();  // a failed wait means the process is gone all the same
            log.write(exit_line(exited, id, pid, status));
            start_known.wait();
            running->remove(id);
            events.emit(exited, exited_payload(id, status));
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

}  // namespace torvane
