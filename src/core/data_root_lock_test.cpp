#include "core/data_root_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "fakes/test_env.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

class RecordingSink : public EventSink {
public:
    void emit(std::string_view event, const Json& payload) override {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(std::string(event) + " " + dump_compact(payload));
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

const std::string WAITING =
    R"(progress {"done":0,"label":"En attente d'une autre installation…","phase":"install","total":0})";

// A wait is announced once before it starts, whether another process or another task of this one
// holds the lock; a free lock and a nested acquisition announce nothing.
TEST(DataRootLock, AWaitForAnotherHolderIsAnnouncedOnce) {
    fakes::TempDir tmp;
    RecordingSink sink;
    {
        auto free = DataRootLock::acquire(tmp.path(), sink, "install");
        ASSERT_TRUE(free);
        auto nested = DataRootLock::acquire(tmp.path(), sink, "install");
        ASSERT_TRUE(nested);
    }
    EXPECT_TRUE(sink.lines().empty());

    // Another process: the holder lets go only once the wait has been announced.
    fakes::DataRootLockHolder other_process(tmp.path());
    auto waited = DataRootLock::acquire(tmp.path(), [&] {
        emit_progress(sink, "install", 0, 0, DataRootLock::WAITING_LABEL);
        other_process.release();
    });
    ASSERT_TRUE(waited);
    EXPECT_EQ(sink.lines(), std::vector<std::string>{WAITING});

    // Another thread of this process, while `waited` is held here.
    RecordingSink other_sink;
    std::promise<void> announced;
    auto second = std::async(std::launch::async, [&] {
        return DataRootLock::acquire(tmp.path(), [&] {
                   emit_progress(other_sink, "mods", 0, 0, DataRootLock::WAITING_LABEL);
                   announced.set_value();
               }).has_value();
    });
    ASSERT_EQ(announced.get_future().wait_for(30s), std::future_status::ready);
    { auto released = std::move(*waited); }
    EXPECT_TRUE(second.get());
    EXPECT_EQ(other_sink.lines(),
              std::vector<std::string>{
                  R"(progress {"done":0,"label":"En attente d'une autre installation…","phase":"mods","total":0})"});
}

}  // namespace
}  // namespace torvane
