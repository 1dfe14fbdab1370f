/*
 * Paces response bodies by reserving send times on one clock that all answers share: serve() sends
 * a body piece by piece, and State::take() makes each piece wait for its turn.
 */
#include "fakes/shared_link.h"

#include <algorithm>
#include <thread>

namespace torvane::fakes {

void SharedLink::State::take(size_t bytes) {
    using namespace std::chrono;
    steady_clock::time_point leave;
    {
        std::lock_guard lock(mutex);
        // Senders queue in order of arrival: each piece leaves after those before it.
        leave = std::max(next_free, steady_clock::now());
        // At rate 1024, two 256-byte pieces reaching an idle link together leave at 0 s and 0.25
        // s.
        next_free = leave + duration_cast<steady_clock::duration>(duration<double>(static_cast<double>(bytes) / rate));
    }
    // Sleeping outside the lock lets other senders reserve their turns meanwhile.
    std::this_thread::sleep_until(leave);
}

void SharedLink::serve(FakeServer& server, const std::string& path, std::string body) {
    auto shared = std::make_shared<const std::string>(std::move(body));
    // The captured pointers keep body and link state alive for the route, even after the
    // SharedLink is gone.
    server.route("GET", path, [shared, state = m_state](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(shared->size(), "application/octet-stream",
                                 [shared, state](size_t offset, size_t length, httplib::DataSink& sink) {
                                     const size_t n = std::min<size_t>(length, 256);
                                     state->take(n);
                                     return sink.write(shared->data() + offset, n);
                                 });
    });
}

}  // namespace torvane::fakes
