#pragma once

#include <functional>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "core/log.h"
#include "shell/shell.h"

// The window's shell (GTK + WebKit) is a module of its own, libtorvane-window.so, that the launcher
// opens only when a window is wanted: the headless modes (--selftest, --version, --help) and
// torvane-stdio never map GTK or WebKit. The module and the program come from one build: C++ types
// cross between them, so the program opens only the module it was linked with (the module's
// build-id, recorded in the program when it is linked, checked from the file before it is opened).
namespace torvane {

// What the program lends the window's shell: the handler of the page's calls.
class WindowHost {
public:
    using Reply = std::function<void(Result<Json>)>;
    // Starts a command; false when the name is unknown. `reply` is called exactly once, from any
    // thread.
    using CallHandler = std::function<bool(const std::string& name, const Json& args, Reply reply)>;

    // Called once, on the UI thread, when the shell is up: the handler of the page's calls, whose
    // events and windows go through `shell`. The handler is used until the process ends.
    virtual CallHandler attach(Shell& shell) = 0;

    // The support log, for what the shell itself has to say (a silent holder of the bus name).
    virtual const Log& log() const = 0;

protected:
    ~WindowHost() = default;
};

// The module's file name, beside the program, and the one symbol it exports.
inline constexpr const char* WINDOW_MODULE_FILE = "libtorvane-window.so";
// WindowEntry: starts the shell on the calling thread and runs the window, as the one instance of
// the launcher in the session. Stores the outcome in *outcome: success when the window closed
// normally or another instance was brought to the front instead, else why the shell could not
// start or run.
inline constexpr const char* WINDOW_MODULE_ENTRY_SYMBOL = "torvane_window_run";
using WindowEntry = void (*)(WindowHost& host, Result<void>* outcome);

}  // namespace torvane
