#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/crash_rules.h"
#include "core/crash_sources.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/process.h"

namespace torvane {

// The last start of one entry, what the crash report tells about it.
struct StartRecord {
    std::string id;
    bool is_app = false;
    std::string name;       // the app's name; empty for the game
    std::string started;    // UTC, as the support log writes its times ("2026-12-18T06:11:22.123Z")
    std::chrono::system_clock::time_point started_at = std::chrono::system_clock::now();
    uint32_t pid = 0;
    fs::path work_dir;      // where the program ran: its crash reports are there
    fs::path output;        // the kept output; empty when it could not be kept
    std::string java;       // the game's Java; empty for an app
    uint32_t ram_mb = 0;
    uint64_t machine_mb = 0;
    std::string version;    // the pack's version for the game, the app's version for an app

    // Set when it ended.
    std::optional<ExitStatus> end;
    std::string ended;      // UTC, as `started`
    std::optional<CrashCause> cause;
    CrashFiles files;
};

// The last start of each entry since the launcher started. Shared by the commands that start
// programs and their exit watchers (hold it through a shared_ptr); each call locks for one copy.
class StartRecords {
public:
    void started(StartRecord record) {
        std::lock_guard lock(m_mutex);
        m_records[record.id] = std::move(record);
    }
    // Completes the record of `id` if it is still the one of `pid`.
    void ended(const std::string& id, uint32_t pid, const ExitStatus& status, std::optional<CrashCause> cause,
               CrashFiles files) {
        std::lock_guard lock(m_mutex);
        auto it = m_records.find(id);
        if (it == m_records.end() || it->second.pid != pid) return;
        it->second.end = status;
        it->second.ended = utc_now_text();
        it->second.cause = std::move(cause);
        it->second.files = std::move(files);
    }
    std::optional<StartRecord> last(const std::string& id) const {
        std::lock_guard lock(m_mutex);
        auto it = m_records.find(id);
        if (it == m_records.end()) return std::nullopt;
        return it->second;
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::string, StartRecord> m_records;
};

}  // namespace torvane
