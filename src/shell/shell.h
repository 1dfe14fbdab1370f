#pragma once

#include <functional>
#include <string>

#include "core/events.h"

namespace torvane {

// A second window the core asks for (the Microsoft sign-in).
struct WindowSpec {
    std::string label;
    std::string url;  // an external page
    std::string title;
    int width = 800;
    int height = 600;
    bool centred = true;
};

// Called before each navigation of a window with the target URL; false cancels the navigation.
// Runs on the UI thread (or the adapter's input thread for the headless adapter).
using NavigationWatcher = std::function<bool(const std::string& url)>;

// What a second window tells its opener. Each member may be empty; all run on the UI thread (or
// the adapter's input thread for the headless adapter).
struct WindowWatch {
    NavigationWatcher navigation;
    // The user closed the window (close_window by the core does not call it). The window is gone.
    std::function<void()> closed_by_user;
    // The window's page could not be loaded at all (offline, unknown host, TLS failure); `error`
    // says why, in the web view's words. The window stays open until the core closes it.
    std::function<void(const std::string& error)> load_failed;
};

// What the core needs from the user-interface shell. Two adapters implement it: the GTK + WebKit
// window and the headless JSON-lines adapter. All members may be called from any thread.
class Shell : public EventSink {
public:
    // Runs `task` later on the UI thread. A failure to post is ignored.
    virtual void run_on_ui(std::function<void()> task) = 0;
    // Opens a window watched by `watch`. Failures (a window with that label exists already) are
    // ignored. The window never receives the page bridge.
    virtual void open_window(const WindowSpec& spec, WindowWatch watch) = 0;
    // Closes the window with that label; a missing window is ignored.
    virtual void close_window(const std::string& label) = 0;
    // Puts `text` on the desktop's clipboard, where it stays after the launcher quits. Failures are
    // ignored. The default does nothing (test doubles that do not care).
    virtual void copy_to_clipboard(const std::string& text) { (void)text; }
    // Shows the folder `dir` in the desktop's file manager. Failures are ignored. The default does
    // nothing (test doubles that do not care).
    virtual void open_folder(const std::string& dir) { (void)dir; }
};

}  // namespace torvane
