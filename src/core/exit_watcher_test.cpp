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
        {"exit 0", R"({"id":"g","code":0,"signal":null,"cause":null,"message":null,"action":null})", "status 0"},
        {"exit 3", R"({"id":"g","code":3,"signal":null,"cause":null,"message":null,"action":null})", "status 3"},
        {"kill -TERM $$", R"({"id":"g","code":null,"signal":15,"cause":null,"message":null,"action":null})", "signal 15"},
        {"kill -KILL $$", R"({"id":"g","code":null,"signal":9,"cause":null,"message":null,"action":null})", "signal 9"},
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

// A program that ends badly gets the cause of its kept output, with the caller's action; the same
// output after a normal end (status 0) gets none. The start's record learns how it ended.
TEST(ExitWatcher, ACrashTellsItsKnownCause) {
    struct Case {
        const char* script;
        const char* report;  // the payload after "signal"
    } cases[] = {
        {"echo 'java.lang.OutOfMemoryError: Java heap space'; exit 1",
         R"("cause":"out_of_memory","message":"Le jeu a manqué de mémoire.","action":{"ram_mb":6144})"},
        {"echo 'java.lang.OutOfMemoryError: Java heap space'; kill -ABRT $$",
         R"("cause":"out_of_memory","message":"Le jeu a manqué de mémoire.","action":{"ram_mb":6144})"},
        {"echo 'java.lang.OutOfMemoryError: Java heap space'; exit 0", R"("cause":null,"message":null,"action":null)"},
        {"echo 'Something else went wrong'; exit 1", R"("cause":null,"message":null,"action":null)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        fakes::TempDir dir;
        auto running = std::make_shared<RunningEntries>();
        ASSERT_TRUE(running->try_insert("g"));
        RunningEntryGuard guard(running, "g");
        SlowStartSink sink(*running);
        auto started = spawn_with_output("/bin/sh", {"-c", c.script}, {.cwd = dir.path()}, dir / "logs");
        ASSERT_TRUE(started);
        auto records = std::make_shared<StartRecords>();
        StartRecord start;
        start.id = "g";
        start.pid = static_cast<uint32_t>(started->process.pid());
        start.work_dir = dir.path();
        start.output = started->output->path();
        records->started(start);
        EndReport report = crash_end_report(records, start, started->output,
                                            [](const CrashCause&) { return Json{{"ram_mb", 6144}}; });
        ASSERT_TRUE(watch_until_exit(std::move(started->process), "g", sink, running, guard, "game-started",
                                     "game-exited", Log(), std::move(report)));
        const std::string exited = sink.wait_for(2).at(1);
        EXPECT_NE(exited.find(std::string(",") + c.report + "}"), std::string::npos) << exited;
        auto record = records->last("g");
        ASSERT_TRUE(record && record->end);
        EXPECT_EQ(record->cause.has_value(), std::string(c.report).starts_with(R"("cause":")"));
    }
}

}  // namespace
}  // namespace torvane
