#pragma once

#include "core/error.h"
#include "core/paths.h"

namespace torvane {

// Exclusive right to write the game directory and the runtime under one data root: an
// in-process mutex per root plus an advisory lock on "<root>/.lock", so two plays in this
// process, or a play and a self-check in another, never write the same file at once. A second
// holder waits for the first; the holding thread may acquire again (nested). Released on
// destruction (and by the kernel if the process dies). Each outermost acquisition first sweeps
// the temporaries that killed runs left anywhere under the root (remove_stale_temps).
class DataRootLock {
public:
    static Result<DataRootLock> acquire(const fs::path& root);
    DataRootLock(DataRootLock&& other) noexcept;
    DataRootLock& operator=(DataRootLock&&) = delete;
    ~DataRootLock();

private:
    struct Held;
    explicit DataRootLock(Held* held) : m_held(held) {}
    Held* m_held;
};

}  // namespace torvane
