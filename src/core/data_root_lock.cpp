#include "core/data_root_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

namespace torvane {

struct DataRootLock::Held {
    std::shared_ptr<std::mutex> mutex;
    int fd = -1;
};

namespace {

std::shared_ptr<std::mutex> mutex_for(const fs::path& root) {
    static std::mutex registry_mutex;
    static auto* registry = new std::map<std::string, std::shared_ptr<std::mutex>>();
    std::error_code ec;
    fs::path key = fs::weakly_canonical(fs::absolute(root, ec), ec);
    std::lock_guard lock(registry_mutex);
    auto& slot = (*registry)[key.string()];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

}  // namespace

Result<DataRootLock> DataRootLock::acquire(const fs::path& root) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return Error::from_errc("create directory", root.string(), ec);
    auto held = std::make_unique<Held>();
    held->mutex = mutex_for(root);
    held->mutex->lock();
    fs::path lock_path = root / ".lock";
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        int err = errno;
        held->mutex->unlock();
        return Error::from_errno("open", lock_path.string(), err);
    }
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        held->mutex->unlock();
        return Error::from_errno("lock", lock_path.string(), err);
    }
    held->fd = fd;
    return DataRootLock(held.release());
}

DataRootLock::DataRootLock(DataRootLock&& other) noexcept : m_held(std::exchange(other.m_held, nullptr)) {}

DataRootLock::~DataRootLock() {
    if (m_held == nullptr) return;
    ::close(m_held->fd);  // releases the flock
    m_held->mutex->unlock();
    delete m_held;
}

}  // namespace torvane
