#pragma once

// Shared by the companion-app tests: a content server, a throw-away apps directory and a sink
// that records events.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "appsync/app_install.h"
#include "fakes/app_mirror.h"
#include "fakes/fake_server.h"
#include "fakes/test_env.h"

namespace torvane::apps_test {

using namespace std::chrono_literals;

struct Event {
    std::string name;
    Json payload;
};

class RecordingSink : public EventSink {
public:
    void emit(std::string_view event, const Json& payload) override {
        std::lock_guard lock(m_mutex);
        m_events.push_back({std::string(event), payload});
        m_changed.notify_all();
    }
    std::vector<Event> events() const {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    std::vector<Json> named(const std::string& name) const {
        std::vector<Json> out;
        for (const Event& e : events()) {
            if (e.name == name) out.push_back(e.payload);
        }
        return out;
    }
    // Forget what was seen (only while no app runs: the clean-up counts starts and exits).
    void clear() {
        std::lock_guard lock(m_mutex);
        m_events.clear();
    }
    // True once an event `name` with payload id `id` was seen; false after `timeout`.
    bool wait_for(const std::string& name, const std::string& id, std::chrono::milliseconds timeout = 20s) {
        return wait_for_count(name, id, 1, timeout);
    }
    // True once `count` such events in all were seen; false after `timeout`.
    bool wait_for_count(const std::string& name, const std::string& id, int count,
                        std::chrono::milliseconds timeout = 20s) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] {
            int seen = 0;
            for (const Event& e : m_events) {
                if (e.name == name && e.payload.value("id", "") == id) ++seen;
            }
            return seen >= count;
        });
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
};

class AppsTest : public ::testing::Test {
protected:
    AppsTest() : client(*HttpClient::create()) {}

    ~AppsTest() override {
        // Every app a test started is stopped by its pid; its exit watcher still reports to
        // `events`, so the sink lives until each one has (or is left alive if one never does).
        // An id runs once at a time, so only its last start can still be running.
        struct Runs {
            pid_t last_pid = 0;
            int started = 0;
            int exited = 0;
        };
        std::map<std::string, Runs> runs;
        for (const Event& e : events->events()) {
            Runs& r = runs[e.payload.value("id", "")];
            if (e.name == "app-started") {
                r.last_pid = e.payload["pid"].get<pid_t>();
                ++r.started;
            } else if (e.name == "app-exited") {
                ++r.exited;
            }
        }
        bool all_exited = true;
        for (const auto& [id, r] : runs) {
            if (r.exited >= r.started) continue;
            ::kill(r.last_pid, SIGKILL);
            all_exited = events->wait_for_count("app-exited", id, r.started) && all_exited;
        }
        if (all_exited) delete events;
    }

    AppsContext context(Platform platform = Platform::linux()) {
        return AppsContext{client, std::move(platform), apps_dir, *events};
    }

    std::string publish_manifest(const std::string& path, const Json& manifest) {
        server.serve(path, dump_compact(manifest));
        return server.url() + path;
    }

    std::vector<Json> progress(const std::string& phase) const {
        std::vector<Json> out;
        for (const Json& p : events->named("progress")) {
            if (p["phase"] == phase) out.push_back(p);
        }
        return out;
    }

    fakes::FakeServer server;
    fakes::TempDir root;
    fs::path apps_dir = root.path() / "apps";
    RecordingSink* events = new RecordingSink;
    HttpClient client;
};

}  // namespace torvane::apps_test
