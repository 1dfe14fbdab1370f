#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace torvane {

// Ids of catalogue entries whose game or app is being prepared or runs. Shared by command tasks
// and exit watchers (hold it through a shared_ptr). Each call locks for one operation only.
class RunningEntries {
public:
    // Adds `id`; false when it was already there.
    bool try_insert(const std::string& id) {
        std::lock_guard lock(m_mutex);
        return m_ids.insert(id).second;
    }
    void remove(const std::string& id) {
        std::lock_guard lock(m_mutex);
        m_ids.erase(id);
    }
    bool contains(const std::string& id) const {
        std::lock_guard lock(m_mutex);
        return m_ids.contains(id);
    }

private:
    mutable std::mutex m_mutex;
    std::set<std::string> m_ids;
};

// Removes an id from the running entries when it goes out of scope, unless released (handed
// over to an exit watcher).
class RunningEntryGuard {
public:
    RunningEntryGuard(std::shared_ptr<RunningEntries> entries, std::string id)
        : m_entries(std::move(entries)), m_id(std::move(id)) {}
    RunningEntryGuard(const RunningEntryGuard&) = delete;
    RunningEntryGuard& operator=(const RunningEntryGuard&) = delete;
    ~RunningEntryGuard() {
        if (m_entries) m_entries->remove(m_id);
    }
    void release() { m_entries.reset(); }

private:
    std::shared_ptr<RunningEntries> m_entries;
    std::string m_id;
};

}  // namespace torvane
