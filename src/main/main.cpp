#include <cstdio>
#include <span>

#include "main/app_state.h"
#include "main/selftest.h"
#include "main/startup.h"
#include "main/windowed.h"

int main(int argc, char** argv) {
    using namespace torvane;
    if (wants_selftest(std::span<char* const>(argv, static_cast<size_t>(argc)))) return run_selftest();

    const Log log = start_log("torvane-launcher");
    auto client = HttpClient::create(client_options_from_env(log));
    if (!client) {
        log.error("http client", client.error());
        std::fprintf(stderr, "http client: %s\n", client.error().chain().c_str());
        return 101;
    }
    AppState state(std::move(*client));
    return run_windowed(state);
}
