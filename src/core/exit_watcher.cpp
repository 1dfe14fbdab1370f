#include "core/exit_watcher.h"

#include <system_error>
#include <thread>

namespace torvane {
namespace {

// "game-exited vexo, pid 1234, status 0" (or "signal 9", or why the wait failed).
std::string exit_line(const std::string& event, const std::string& id, pid_t pid, const Result<ExitStatus>& end) {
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
    // Before the watcher can log the end.
    log.write(std::string(started_event) + " " + id + ", pid " + std::to_string(pid));
    try {
        std::thread(
            [process = std::move(process), id, &events, running, exited = std::string(exited_event), log]() mutable {
                // A failed wait means the process is gone all the same.
                log.write(exit_line(exited, id, process.pid(), process.wait()));
                running->remove(id);
                Json payload = Json::object();
                payload["id"] = id;
                events.emit(exited, payload);
            })
            .detach();
    } catch (const std::system_error& ex) {
        // The process runs but nobody would ever see it end: report the start as failed.
        return Error("échec du lancement : " + std::string(ex.what()));
    }
    guard.release();
    Json payload = Json::object();
    payload["id"] = id;
    payload["pid"] = pid;
    events.emit(started_event, payload);
    return pid;
}

}  // namespace torvane
