// The entry point of the window module (see shell/window_module.h): the only symbol it exports.
#include "shell/gtk/gtk_shell.h"
#include "shell/window_module.h"

extern "C" {

__attribute__((visibility("default"))) void torvane_window_run(torvane::WindowHost& host,
                                                               torvane::Result<void>* outcome) {
    using namespace torvane;
    auto shell = GtkShell::start();
    if (!shell) {
        *outcome = Result<void>(shell.error());
        return;
    }
    GtkShell::CallHandler handler = host.attach(**shell);
    *outcome = (*shell)->run(std::move(handler), host.log());
}

}  // extern "C"
