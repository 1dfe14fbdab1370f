#include "core/exit_watcher.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

#include "fakes/test_env.h"

namespace torvane {
namespace {

using namespace std::chrono_literals;

// Records every event with the membership of the id at that moment. Emitting the start event
// takes a while, as a shell that hops to a busy UI thread does.
class SlowStartSink : public EventSink {
public:
    explicit SlowStartSink(const RunningEntries& running) : m_running(running) {}

    void emit(std::string_view event, const Json& payload) override {
        if (event.ends_with("-started")) std::this_thread::sleep_for(100ms);
        std::lock_guard lock(m_mutex);
        Json line = Json::object();
        line["event"] = std::string(event);
        line["payload"] = payload;
        line["running"] = m_running.contains(payload["id"].get<std::string>());
        m_lines.push_back(dump_compact(line));
        m_changed.notify_all();
    }

    // The events once `count` have come (at most 30 s).
    std::vector<std::string> wait_for(size_t count) {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, 30s, [&] { return m_lines.size() >= count; });
        return m_lines;
    }

private:
    const RunningEntries& m_running;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

// A process that has ended before it is handed over: the start is still reported before the
// end, the id stays running until the end, and the end carries how it ended (so does the log).
TEST(ExitWatcher, StartComesBeforeTheEndWhichTellsHowItEnded) {
    struct Case {
        std::string script;
        std::string exited;  // the end event's payload
        std::string logged;  // how the log's end line finishes
    };
    const Case cases[] = {
        {"exit 0", R"({"id":"g","code":0,"signal":null})", "status 0"},
        {"exit 3", R"({"id":"g","code":3,"signal":null})", "status 3"},
        {"kill -TERM $$", R"({"id":"g","code":null,"signal":15})", "signal 15"},
        {"kill -KILL $$", R"({"id":"g","code":null,"signal":9})", "signal 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        auto running = std::make_shared<RunningEntries>();
        ASSERT_TRUE(running->try_insert("g"));
        RunningEntryGuard guard(running, "g");
        SlowStartSink sink(*running);
        auto process = spawn_process("/bin/sh", {"-c", c.script});
        ASSERT_TRUE(process);
        const auto pid = static_cast<uint32_t>(process->pid());
        // Ended already (not yet reaped).
        siginfo_t info{};
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);

        fakes::TempDir log_dir;
        auto answered = watch_until_exit(std::move(*process), "g", sink, running, guard, "game-started", "game-exited",
                                         Log::open(log_dir.path()));
        ASSERT_TRUE(answered);
        EXPECT_EQ(*answered, pid);
        const std::string started =
            R"({"event":"game-started","payload":{"id":"g","pid":)" + std::to_string(pid) + R"(},"running":true})";
        const std::string exited = R"({"event":"game-exited","payload":)" + c.exited + R"(,"running":false})";
        EXPECT_EQ(sink.wait_for(2), (std::vector<std::string>{started, exited}));
        EXPECT_FALSE(running->contains("g"));
        // The watcher lets go of `running` when it has finished, emitting included: only then may
        // the sink go.
        for (int i = 0; i < 1000 && running.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(running.use_count(), 1);
        const std::string log = fakes::read_text(log_dir / LOG_FILE_NAME);
        const std::string p = ", pid " + std::to_string(pid);
        EXPECT_NE(log.find(" game-started g" + p + "\n"), std::string::npos) << log;
        EXPECT_NE(log.find(" game-exited g" + p + ", " + c.logged + "\n"), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace torvane
