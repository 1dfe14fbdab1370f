// The windowed launcher: the GTK shell with the command handler on the shared state.
#include <cstdio>

#include "main/commands.h"
#include "main/windowed.h"
#include "shell/gtk/gtk_shell.h"

namespace torvane {

namespace {

int startup_failure(const Log& log, const Error& error) {
    log.error("erreur au lancement du launcher", error);
    std::fprintf(stderr, "erreur au lancement du launcher: %s\n", error.chain().c_str());
    return 101;
}

}  // namespace

int run_windowed(AppState& state) {
    auto shell = GtkShell::start();
    if (!shell) return startup_failure(state.log, shell.error());
    CommandHandler handler(state, **shell);
    auto ran = (*shell)->run([&](const std::string& name, const Json& args, GtkShell::Reply reply) {
        return handler.handle(name, args, std::move(reply));
    }, state.log);
    // Success: the launcher was running already and brought its window to the front.
    if (ran) state.log.write("running already: its window was brought to the front");
    return ran ? 0 : startup_failure(state.log, ran.error());
}

}  // namespace torvane
