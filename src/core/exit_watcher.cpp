#include "core/exit_watcher.h"

#include <system_error>
#include <thread>

namespace torvane {

Result<uint32_t> watch_until_exit(Process process, const std::string& id, EventSink& events,
                                  std::shared_ptr<RunningEntries> running, RunningEntryGuard& guard,
                                  std::string_view started_event, std::string_view exited_event) {
    const auto pid = static_cast<uint32_t>(process.pid());
    try {
        std::thread(
            [process = std::move(process), id, &events, running, exited = std::string(exited_event)]() mutable {
                (void)process.wait();  // a failed wait means the process is gone all the same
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
