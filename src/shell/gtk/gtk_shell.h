#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/error.h"
#include "core/json.h"
#include "core/log.h"
#include "shell/shell.h"

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _JSCValue JSCValue;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;

namespace torvane {

// The GTK 3 + WebKitGTK window shell: the main window "main" showing the embedded page with the
// `window.torvane` bridge, and secondary windows (the Microsoft sign-in) with a navigation watcher
// and no bridge. GTK objects are touched on the UI thread only (the thread that called start()); the
// Shell members may be called from any thread and hop to it.
class GtkShell final : public Shell {
public:
    using Reply = std::function<void(Result<Json>)>;
    // Starts a command; false when the name is unknown. `reply` is called exactly once, from any
    // thread.
    using CallHandler = std::function<bool(const std::string& name, const Json& args, Reply reply)>;

    // Initialises GTK on the calling thread, which becomes the UI thread. Fails when no display
    // can be opened.
    static Result<std::unique_ptr<GtkShell>> start();

    // Opens the main window on the page and runs the event loop, as the one instance of the
    // launcher on the session bus: when another instance runs already, its window is brought to
    // the front and this returns at once with success. Without a session bus the launcher runs
    // alone, and so does it when the program holding the launcher's name does not answer within
    // a few seconds (a line in `log` says so). Closing the main window ends the process at once
    // with status 0 (running tasks are abandoned; started games keep running), so otherwise this
    // returns only with the reason the shell could not run.
    Result<void> run(CallHandler handler, const Log& log = {});

    void emit(std::string_view event, const Json& payload) override;
    void run_on_ui(std::function<void()> task) override;
    void open_window(const WindowSpec& spec, WindowWatch watch) override;
    void close_window(const std::string& label) override;
    void copy_to_clipboard(const std::string& text) override;
    void open_folder(const std::string& dir) override;

    ~GtkShell() override;

private:
    struct SecondaryWindow {
        GtkShell* shell;
        std::string label;
        GtkWidget* window;
        WindowWatch watch;
    };
    struct PendingReply;
    struct Press {
        unsigned button = 0;
        int x_root = 0, y_root = 0;
        uint32_t time = 0;
        int x = 0, y = 0;  // in the web view
    };

    GtkShell() = default;
    // The launcher's application; `alone`: not the one instance of the session (see run()).
    GtkApplication* new_application(bool alone);
    void activate();
    Result<void> build_main_window();
    // The pieces of the main window that need the shell (its handlers and members).
    Result<WebKitUserContentManager*> new_bridge_content();
    void connect_page_view_signals();
    GtkWidget* new_main_window();
    void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
    void handle_window_op(const std::string& op);
    void begin_edge_resize();
    void deliver_event(const std::string& script);
    void page_painted();
    void open_window_now(const WindowSpec& spec, WindowWatch watch);
    static void report_user_close(SecondaryWindow* win);
    static void report_load_failure(WebKitWebView* view, SecondaryWindow* win);
    void close_window_now(const std::string& label);

    static void end_process(int status);

    // UI-thread state.
    CallHandler m_handler;
    GtkApplication* m_app = nullptr;
    std::optional<Error> m_start_error;
    WebKitWebContext* m_context = nullptr;
    GtkWidget* m_main = nullptr;
    WebKitWebView* m_view = nullptr;
    bool m_page_ready = false;
    bool m_paint_reported = false;
    std::deque<std::string> m_pending_events;
    Press m_last_press;
    std::map<std::string, std::unique_ptr<SecondaryWindow>> m_windows;
};

}  // namespace torvane
