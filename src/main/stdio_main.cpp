// torvane-stdio: the launcher's commands over JSON lines on standard input and output, with the
// same command table and code paths as the window. For end-to-end tests and automation.
#include <cstdio>
#include <iostream>

#include "core/open_files.h"
#include "main/app_info.h"
#include "main/app_state.h"
#include "main/commands.h"
#include "main/startup.h"
#include "shell/stdio/stdio_shell.h"

int main() {
    using namespace torvane;
    std::ios::sync_with_stdio(false);
    raise_open_file_limit();
    const Log log = start_log("torvane-stdio", PRODUCT_VERSION_LABEL);
    auto client = HttpClient::create(client_options_from_env(log));
    if (!client) {
        log.error("http client", client.error());
        std::fprintf(stderr, "http client: %s\n", client.error().chain().c_str());
        return 101;
    }
    AppState state(std::move(*client));
    StdioShell shell(std::cout);
    CommandHandler handler(state, shell);
    shell.run(
        std::cin,
        [&](const std::string& name, const Json& args, StdioShell::Reply reply) {
            return handler.handle(name, args, std::move(reply));
        },
        [&] { handler.wait_idle(); });
    log.write("end, status 0");
    // Every line was flushed as it was written (a flush here could cut into a watcher's line).
    // Exit watchers of started games may still run; they must not hold the process.
    std::_Exit(0);
}
