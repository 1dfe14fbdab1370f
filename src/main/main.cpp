/*
 * Picks the start mode from the arguments, answers the self-test, help and version modes directly,
 * and otherwise builds the log, the HTTP client and the application state in that order before
 * handing over to the window.
 */
#include <cstdio>
#include <span>

#include "core/open_files.h"
#include "main/app_info.h"
#include "main/app_state.h"
#include "main/selftest.h"
#include "main/startup.h"
#include "main/window_module_loader.h"

int main(int argc, char** argv) {
    using namespace torvane;
    raise_open_file_limit();
    switch (start_mode(std::span<char* const>(argv, static_cast<size_t>(argc)))) {
        case StartMode::Selftest:
            return run_selftest();
        case StartMode::Help:
            std::fputs(help_text().c_str(), stdout);
            // Output is buffered, so a failed write may show only at the flush; it then becomes
            // exit code 1.
            return std::fflush(stdout) == 0 ? 0 : 1;
        case StartMode::Version:
            std::fputs(version_text().c_str(), stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        case StartMode::Window:
            break;
    }

    const Log log = start_log("torvane-launcher", PRODUCT_VERSION_LABEL);
    auto client = HttpClient::create(client_options_from_env(log));
    if (!client) {
        log.error("http client", client.error());
        std::fprintf(stderr, "http client: %s\n", client.error().chain().c_str());
        return 101;
    }
    // The state takes over the client, which must not be used here afterwards.
    AppState state(std::move(*client));
    return run_windowed(state);
}
