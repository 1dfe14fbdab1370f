#include "core/data_root_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/files.h"

namespace torvane {

// One per data root in this process. The holding thread may acquire again (nested steps such
// as a play that holds the lock and calls an installer that takes it too); other threads wait.
struct RootState {
    std::mutex mutex;
    std::condition_variable released;
    std::thread::id owner;
    int depth = 0;
    int fd = -1;
};

struct DataRootLock::Held {
    std::shared_ptr<RootState> root;
};

namespace {

std::shared_ptr<RootState> state_for(const fs::path& root) {
    static std::mutex registry_mutex;
    static auto* registry = new std::map<std::string, std::shared_ptr<RootState>>();
    std::error_code ec;
    fs::path key = fs::weakly_canonical(fs::absolute(root, ec), ec);
    std::lock_guard lock(registry_mutex);
    auto& slot = (*registry)[key.string()];
    if (!slot) slot = std::make_shared<RootState>();
    return slot;
}

void release(RootState& state) {
    std::lock_guard lock(state.mutex);
    if (--state.depth > 0) return;
    ::close(state.fd);  // releases the flock
    state.fd = -1;
    state.owner = std::thread::id();
    state.released.notify_one();
}

}  // namespace

Result<DataRootLock> DataRootLock::acquire(const fs::path& root, const std::function<void()>& before_waiting) {
    TRY_VOID(make_directories(root));
    auto state = state_for(root);
    bool announced = false;
    auto announce = [&] {
        if (announced || !before_waiting) return;
        announced = true;
        before_waiting();
    };
    {
        std::unique_lock lock(state->mutex);
        if (state->owner == std::this_thread::get_id()) {
            ++state->depth;
            return DataRootLock(new Held{state});
        }
        if (state->depth != 0) {
            // Another task of this process holds it. The notice may take time: not under our mutex.
            lock.unlock();
            announce();
            lock.lock();
        }
        state->released.wait(lock, [&] { return state->depth == 0; });
        state->owner = std::this_thread::get_id();
        state->depth = 1;
    }
    // Another process may hold the file lock; wait for it without holding our mutex.
    fs::path lock_path = root / ".lock";
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    int err = fd < 0 ? errno : 0;
    int mode = LOCK_EX | LOCK_NB;
    while (fd >= 0 && ::flock(fd, mode) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK && mode != LOCK_EX) {
            announce();
            mode = LOCK_EX;
            continue;
        }
        err = errno;
        ::close(fd);
        fd = -1;
    }
    {
        std::lock_guard lock(state->mutex);
        state->fd = fd;
    }
    if (fd < 0) {
        release(*state);
        return Error::from_errno("lock", lock_path.string(), err);
    }
    // Every run that takes the lock first removes what killed runs left under the root.
    remove_stale_temps(root);
    return DataRootLock(new Held{state});
}

Result<DataRootLock> DataRootLock::acquire(const fs::path& root, EventSink& events, std::string_view phase) {
    return acquire(root, [&] { emit_progress(events, phase, 0, 0, WAITING_LABEL); });
}

DataRootLock::DataRootLock(DataRootLock&& other) noexcept : m_held(std::exchange(other.m_held, nullptr)) {}

DataRootLock::~DataRootLock() {
    if (m_held == nullptr) return;
    release(*m_held->root);
    delete m_held;
}

}  // namespace torvane
