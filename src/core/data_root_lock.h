#pragma once

#include <functional>
#include <string_view>

#include "core/error.h"
#include "core/events.h"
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
    // The label of the progress event a step emits before it waits for another holder.
    static constexpr std::string_view WAITING_LABEL = "En attente d'une autre installation…";

    // Waits as long as another holder has the lock. When it has to wait (another process, or
    // another thread of this one, holds it), calls `before_waiting` once first, from the calling
    // thread; never for a nested acquisition or a free lock.
    static Result<DataRootLock> acquire(const fs::path& root, const std::function<void()>& before_waiting = {});
    // The same, announcing the wait to the page: one progress event {phase, done 0, total 0,
    // WAITING_LABEL}.
    static Result<DataRootLock> acquire(const fs::path& root, EventSink& events, std::string_view phase);
    DataRootLock(DataRootLock&& other) noexcept;
    DataRootLock& operator=(DataRootLock&&) = delete;
    ~DataRootLock();

private:
    struct Held;
    explicit DataRootLock(Held* held) : m_held(held) {}
    Held* m_held;
};

}  // namespace torvane
