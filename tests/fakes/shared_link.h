#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "fakes/fake_server.h"

namespace torvane::fakes {

// One slow link shared by every answer it serves, as a throttled mobile plan: the bodies of all
// connections together leave at `bytes_per_second`, in small pieces that take turns.
class SharedLink {
public:
    explicit SharedLink(double bytes_per_second) : m_state(std::make_shared<State>(bytes_per_second)) {}

    // Serves `body` at GET `path` through the link.
    void serve(FakeServer& server, const std::string& path, std::string body);

private:
    struct State {
        explicit State(double rate) : rate(rate) {}
        // Waits until `bytes` more may leave.
        void take(size_t bytes);
        double rate;
        std::mutex mutex;
        std::chrono::steady_clock::time_point next_free = std::chrono::steady_clock::now();
    };
    std::shared_ptr<State> m_state;
};

}  // namespace torvane::fakes
