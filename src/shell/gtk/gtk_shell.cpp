#include "shell/gtk/gtk_shell.h"

#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.h"
#include "main/app_info.h"
#include "shell/gtk/page_origin.h"
#include "shell/gtk/proxy_route.h"

extern "C" void torvane_launcher_register_resource(void);

namespace torvane {

namespace {

// Events waiting for a page that is not ready yet; beyond this the oldest are dropped (an event
// nobody listens to is lost anyway).
constexpr size_t MAX_PENDING_EVENTS = 4096;
// Width of the band along the frameless window's edges that resizes it (the bridge script uses the
// same width to decide which presses ask for a resize).
constexpr int RESIZE_BORDER = 5;
constexpr int MAIN_WIDTH = 980, MAIN_HEIGHT = 640, MAIN_MIN_WIDTH = 820, MAIN_MIN_HEIGHT = 560;
// How long a start waits for the program that holds the launcher's name on the session bus to
// answer. A running launcher answers at once from its idle event loop; one that does not answer
// within this time is hung, or is not a launcher at all.
constexpr std::chrono::seconds BUS_ANSWER_LIMIT{5};

// Runs `fn` so that no C++ exception unwinds into GLib.
template <class F>
void guarded(F&& fn) noexcept {
    try {
        fn();
    } catch (...) {
    }
}

void post_to_ui(std::function<void()> task) {
    using Task = std::function<void()>;
    auto* boxed = new (std::nothrow) Task(std::move(task));
    if (boxed == nullptr) return;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            guarded([&] { (*static_cast<Task*>(data))(); });
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<Task*>(data); });
}

std::string take_string(char* text) {
    std::string out = text != nullptr ? text : "";
    g_free(text);
    return out;
}

void serve_page_file(WebKitURISchemeRequest* request, gpointer) {
    guarded([&] {
        const char* path = webkit_uri_scheme_request_get_path(request);
        PageFile file = page_file_for(path != nullptr ? path : "/");
        GError* error = nullptr;
        GBytes* bytes = g_resources_lookup_data(file.resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
        if (bytes == nullptr) {
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
        std::string type(file.content_type);
        webkit_uri_scheme_response_set_content_type(response, type.c_str());
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    });
}

std::string navigation_target(WebKitPolicyDecision* decision) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    return uri != nullptr ? uri : "";
}

// Cancelling a navigation on purpose reports a load failure; no error page is wanted for it.
gboolean hide_policy_failure(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer) {
    return g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
}

// The web views' data lives in memory only (cookies of the sign-in included, for the life of the
// process), so WebKit leaves no folder in the home; their proxies are those the downloads use.
// Every web view of the launcher comes from this one context, so all of them run sandboxed.
WebKitWebContext* new_web_context() {
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    // The page processes run under bubblewrap: their own namespaces (no network, no other
    // processes), a seccomp filter, and of the file system only what WebKit binds for rendering
    // (system libraries, fonts, the display's socket), never the home nor the data root. The page
    // needs no folder of ours: its files come from the program through the page scheme, served in
    // this process, and the sign-in page comes from the network process. Must be set before the
    // first web view starts a process.
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    ProxyRoute route = proxy_route_from_env([](const char* name) { return std::getenv(name); });
    WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(context);
    if (route.direct) {
        webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
        return context;
    }
    std::vector<const char*> bypass;
    for (const auto& host : route.bypass) bypass.push_back(host.c_str());
    bypass.push_back(nullptr);
    WebKitNetworkProxySettings* proxies = webkit_network_proxy_settings_new(nullptr, bypass.data());
    if (route.http) webkit_network_proxy_settings_add_proxy_for_scheme(proxies, "http", route.http->c_str());
    if (route.https) webkit_network_proxy_settings_add_proxy_for_scheme(proxies, "https", route.https->c_str());
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxies);
    webkit_network_proxy_settings_free(proxies);
    return context;
}

// g_application_register, given up after `limit`. Registering as a second instance asks the owner
// of the name for its actions with GDBus's default time limit (25 s), and a program holding the
// name that never answers would keep the start waiting that long; the call is cancelled instead.
bool register_within(GApplication* app, std::chrono::seconds limit, GError** error) {
    GCancellable* cancel = g_cancellable_new();
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::thread timer([&] {
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, limit, [&] { return done; })) g_cancellable_cancel(cancel);
    });
    const bool registered = g_application_register(app, cancel, error);
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    cv.notify_one();
    timer.join();
    g_object_unref(cancel);
    return registered;
}

uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Without a session bus no accessibility bus can be found either (unless one was given directly);
// the sandboxed page processes would still be sent looking for one, and complain.
void quiet_missing_accessibility_bus(GApplication* app) {
    if (g_application_get_dbus_connection(app) == nullptr && std::getenv("AT_SPI_BUS_ADDRESS") == nullptr) {
        setenv("WEBKIT_A11Y_BUS_ADDRESS", "", 0);
    }
}

// The main window's web context: the page's own scheme, served from the program's resources and
// treated as secure.
WebKitWebContext* new_page_context() {
    WebKitWebContext* context = new_web_context();
    // The page is one small document: no cache of other pages is worth its memory.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, std::string(PAGE_SCHEME).c_str(), serve_page_file, nullptr,
                                           nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                           std::string(PAGE_SCHEME).c_str());
    return context;
}

// The web view of the page, with the bridge's `content`, no navigation gestures or page cache, and
// the page's background until it paints.
WebKitWebView* new_page_view(WebKitWebContext* context, WebKitUserContentManager* content) {
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    // The page's own background until its first paint, so the window never flashes white.
    GdkRGBA background{0x0a / 255.0, 0x0d / 255.0, 0x2a / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &background);
    return view;
}

// The main window stays on the page's own origin: it opens no other window and follows no link
// away (without an error page for the navigations it cancels).
void keep_on_page_origin(WebKitWebView* view) {
    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) -> gboolean {
                         if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                             webkit_policy_decision_ignore(decision);
                             return TRUE;
                         }
                         if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
                         bool own = false;
                         guarded([&] { own = is_page_origin(navigation_target(decision)); });
                         if (own) return FALSE;
                         webkit_policy_decision_ignore(decision);
                         return TRUE;
                     }),
                     nullptr);
    g_signal_connect(view, "load-failed", G_CALLBACK(hide_policy_failure), nullptr);
}

}  // namespace

// One call of the page waiting for its answer. The WebKit objects are released on the UI thread
// when the answer is given; `answer` may be called from any thread, and only the first call counts.
struct GtkShell::PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::atomic<bool> answered{false};

    PendingReply(JSCValue* message, WebKitScriptMessageReply* r)
        : reply(webkit_script_message_reply_ref(r)),
          context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))) {}

    void answer(Result<Json> result) {
        if (answered.exchange(true)) return;
        Json out = Json::object();
        out["ok"] = result.has_value();
        if (result) {
            out["value"] = std::move(*result);
        } else {
            out["error"] = result.error().message;
        }
        std::string text = dump_compact(out);
        post_to_ui([r = std::exchange(reply, nullptr), c = std::exchange(context, nullptr), text = std::move(text)] {
            JSCValue* value = jsc_value_new_string(c, text.c_str());
            webkit_script_message_reply_return_value(r, value);
            g_object_unref(value);
            g_object_unref(c);
            webkit_script_message_reply_unref(r);
        });
    }
};

Result<std::unique_ptr<GtkShell>> GtkShell::start() {
    // The page is one small static document: WebKit's DMA-BUF renderer costs about 90 MB more and
    // starts it markedly slower than plain shared-memory buffers. An explicit setting is kept.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    // The application id names the program, so the windows' WM_CLASS (name and class) matches the
    // desktop entry.
    g_set_prgname(APPLICATION_ID);
    g_set_application_name(PRODUCT_NAME);
    // GTK names the windows' class after the program with a capital letter; the id is kept as is,
    // from the hidden leader window made while the display opens on.
    std::string class_option = std::string("--class=") + APPLICATION_ID;
    char* init_args[] = {const_cast<char*>(APPLICATION_ID), class_option.data(), nullptr};
    int init_count = 2;
    char** init_argv = init_args;
    if (!gtk_init_check(&init_count, &init_argv)) {
        const char* display = std::getenv("DISPLAY");
        return Error(display != nullptr && *display != '\0'
                         ? "impossible d'ouvrir l'affichage " + std::string(display)
                         : std::string("impossible d'ouvrir l'affichage (aucun affichage défini)"));
    }
    torvane_launcher_register_resource();
    return std::unique_ptr<GtkShell>(new GtkShell());
}

GtkShell::~GtkShell() {
    if (m_app != nullptr) g_object_unref(m_app);
}

namespace {
// The log of the running window (the program's, which outlives it), for end_process.
std::atomic<const Log*> g_log{nullptr};
}  // namespace

void GtkShell::end_process(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    // _exit runs no exit handler: the lines the log holds are written here.
    if (const Log* log = g_log.load()) log->flush();
    _exit(status);
}

GtkApplication* GtkShell::new_application(bool alone) {
    GtkApplication* app =
        gtk_application_new(APPLICATION_ID, alone ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(app, "activate", G_CALLBACK(+[](GtkApplication*, gpointer self) {
                         guarded([&] { static_cast<GtkShell*>(self)->activate(); });
                     }),
                     this);
    return app;
}

Result<void> GtkShell::run(CallHandler handler, const Log& log) {
    g_log = &log;
    m_handler = std::move(handler);
    // The application id is the instance's name on the session bus: a second start only activates
    // the first one (see activate()) and returns from g_application_run.
    m_app = new_application(false);
    GError* error = nullptr;
    if (!register_within(G_APPLICATION(m_app), BUS_ANSWER_LIMIT, &error)) {
        // The name is held by a program that did not answer in time, or answered with an error: a
        // hung launcher, or a program that took the name. Waiting longer or giving up would leave
        // the player without a launcher; this one runs alone instead, as without a session bus
        // (two launchers are safe: they prepare the game directory in turn).
        const std::string why = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)
                                    ? "no answer within " + std::to_string(BUS_ANSWER_LIMIT.count()) + " s"
                                    : std::string(error->message);
        log.write(std::string("session bus: the holder of ") + APPLICATION_ID + " does not answer (" + why +
                  "): this window runs alone");
        g_clear_error(&error);
        g_object_unref(m_app);
        m_app = new_application(true);
        if (!g_application_register(G_APPLICATION(m_app), nullptr, &error)) {
            Error failure(std::string("enregistrement sur le bus de session impossible: ") + error->message);
            g_error_free(error);
            return failure;
        }
    }
    const bool remote = g_application_get_is_remote(G_APPLICATION(m_app));
    g_application_run(G_APPLICATION(m_app), 0, nullptr);
    if (m_start_error) return *m_start_error;
    if (remote) return {};  // the running instance showed its window
    return Error("la boucle d'événements s'est arrêtée");
}

// The first activation opens the main window; later ones (a second start of the launcher) bring it
// to the front.
void GtkShell::activate() {
    if (m_main != nullptr) {
        gtk_window_present(GTK_WINDOW(m_main));
        return;
    }
    if (auto built = build_main_window(); !built) {
        m_start_error = built.error();
        g_application_quit(G_APPLICATION(m_app));
    }
}

Result<void> GtkShell::build_main_window() {
    quiet_missing_accessibility_bus(G_APPLICATION(m_app));
    m_context = new_page_context();
    WebKitUserContentManager* content = TRY(new_bridge_content());
    m_view = new_page_view(m_context, content);
    g_object_unref(content);  // the view holds its own reference
    keep_on_page_origin(m_view);
    connect_page_view_signals();
    m_main = new_main_window();
    gtk_container_add(GTK_CONTAINER(m_main), GTK_WIDGET(m_view));
    webkit_web_view_load_uri(m_view, std::string(PAGE_URL).c_str());
    gtk_widget_show_all(m_main);
    gtk_window_present(GTK_WINDOW(m_main));
    gtk_widget_grab_focus(GTK_WIDGET(m_view));
    return {};
}

// The bridge script, injected into the page before its own scripts run, and the handler of the
// messages it posts.
Result<WebKitUserContentManager*> GtkShell::new_bridge_content() {
    GBytes* bridge = g_resources_lookup_data(BRIDGE_RESOURCE, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (bridge == nullptr) return Error("script du pont introuvable dans le programme");
    std::string bridge_source(static_cast<const char*>(g_bytes_get_data(bridge, nullptr)), g_bytes_get_size(bridge));
    g_bytes_unref(bridge);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(bridge_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, "script-message-with-reply-received::torvane",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                         static_cast<GtkShell*>(self)->handle_message(value, reply);
                         return TRUE;
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "torvane", nullptr);
    return content;
}

// What the main window's page does beyond showing itself: a new document waits for its bridge, no
// context menu, the end of the page's process ends the launcher, and the last press is kept for the
// page's drag and resize requests.
void GtkShell::connect_page_view_signals() {
    g_signal_connect(m_view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                         // A new document has no bridge yet: hold events until it says it is ready.
                         if (event == WEBKIT_LOAD_STARTED) static_cast<GtkShell*>(self)->m_page_ready = false;
                     }),
                     this);
    g_signal_connect(m_view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                             WebKitHitTestResult*, gpointer) -> gboolean {
                         return TRUE;  // an application, not a browser: no Back / Reload menu
                     }),
                     nullptr);
    g_signal_connect(m_view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
                         const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                               ? "le processus de la page a dépassé sa limite de mémoire"
                                               : "le processus de la page s'est arrêté";
                         std::fprintf(stderr, "erreur au lancement du launcher: %s\n", why);
                         end_process(101);
                     }),
                     nullptr);
    // Remember the press that a drag or resize request from the page refers to. The page decides:
    // it knows which elements handle clicks, and a press on one of them never resizes.
    auto on_press = +[](GtkWidget*, GdkEventButton* event, gpointer self) -> gboolean {
        auto* shell = static_cast<GtkShell*>(self);
        if (event->type != GDK_BUTTON_PRESS) return FALSE;
        shell->m_last_press = {event->button,
                               static_cast<int>(event->x_root),
                               static_cast<int>(event->y_root),
                               event->time,
                               static_cast<int>(event->x),
                               static_cast<int>(event->y)};
        return FALSE;
    };
    g_signal_connect(m_view, "button-press-event", G_CALLBACK(on_press), this);
}

// The frameless top-level window of the launcher, of the application, not shown yet. Closing it
// ends the process.
GtkWidget* GtkShell::new_main_window() {
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(widget);
    // Before the window is shown: GTK writes the application's id on the window (the desktop's
    // way to tell which application a window belongs to) only when it is realised.
    gtk_window_set_application(window, m_app);
    gtk_widget_set_name(widget, "main");
    gtk_window_set_role(window, "main");
    gtk_window_set_title(window, "Torvane Launcher");
    gtk_window_set_default_size(window, MAIN_WIDTH, MAIN_HEIGHT);
    GdkGeometry limits{};
    limits.min_width = MAIN_MIN_WIDTH;
    limits.min_height = MAIN_MIN_HEIGHT;
    gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(window, TRUE);
    // The page draws its own title bar with minimise and close buttons.
    gtk_window_set_decorated(window, FALSE);
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource(ICON_RESOURCE, nullptr)) {
        gtk_window_set_icon(window, icon);
        g_object_unref(icon);
    }
    g_signal_connect(widget, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         end_process(0);
                         return TRUE;
                     }),
                     nullptr);
    return widget;
}

void GtkShell::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    auto pending = std::make_shared<PendingReply>(value, reply);
    try {
        // Only the page of our own origin may use the bridge.
        const char* uri = webkit_web_view_get_uri(m_view);
        if (uri == nullptr || !is_page_origin(uri)) {
            pending->answer(Error("origine refusée"));
            return;
        }
        auto message = jsc_value_is_string(value) ? parse_json(take_string(jsc_value_to_string(value)))
                                                  : Result<Json>(Error("message illisible"));
        if (!message || !message->is_object() || !message->contains("kind") || !(*message)["kind"].is_string()) {
            pending->answer(Error("message illisible"));
            return;
        }
        const Json& msg = *message;
        std::string kind = msg["kind"].get<std::string>();
        if (kind == "invoke") {
            if (!msg.contains("cmd") || !msg["cmd"].is_string()) {
                pending->answer(Error("message illisible : \"cmd\" manquant"));
                return;
            }
            std::string name = msg["cmd"].get<std::string>();
            Json args = msg.contains("args") ? msg["args"] : Json::object();
            bool known = m_handler(name, args, [pending](Result<Json> result) { pending->answer(std::move(result)); });
            if (!known) pending->answer(Error("commande inconnue : " + name));
        } else if (kind == "window") {
            handle_window_op(msg.contains("op") && msg["op"].is_string() ? msg["op"].get<std::string>() : "");
            pending->answer(Json(nullptr));
        } else if (kind == "ready") {
            m_page_ready = true;
            while (!m_pending_events.empty()) {
                std::string script = std::move(m_pending_events.front());
                m_pending_events.pop_front();
                deliver_event(script);
            }
            pending->answer(Json(nullptr));
        } else if (kind == "painted") {
            page_painted();
            pending->answer(Json(nullptr));
        } else {
            pending->answer(Error("message inconnu : " + kind));
        }
    } catch (const std::exception& ex) {
        // Whatever went wrong, the page's promise settles (a no-op when it was answered already).
        pending->answer(Error(std::string("erreur interne : ") + ex.what()));
    } catch (...) {
        pending->answer(Error("erreur interne du pont"));
    }
}

void GtkShell::handle_window_op(const std::string& op) {
    GtkWindow* window = GTK_WINDOW(m_main);
    if (op == "minimize") {
        gtk_window_iconify(window);
    } else if (op == "close") {
        end_process(0);
    } else if (op == "startResizing") {
        begin_edge_resize();
    } else if (op == "startDragging") {
        // The move must start while the button that the page saw go down is still held.
        GdkWindow* gdk_window = gtk_widget_get_window(m_main);
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(m_main));
        GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
        if (gdk_window == nullptr || pointer == nullptr || m_last_press.button == 0) return;
        GdkModifierType mask{};
        gdk_window_get_device_position(gdk_window, pointer, nullptr, nullptr, &mask);
        if ((mask & GDK_BUTTON1_MASK) == 0) return;
        gtk_window_begin_move_drag(window, static_cast<int>(m_last_press.button), m_last_press.x_root,
                                   m_last_press.y_root, m_last_press.time);
    }
}

// The press the page found on the window's edge (a frameless window has no border of its own to
// grab) starts a resize from the edge or corner it lies on, while its button is still held.
void GtkShell::begin_edge_resize() {
    GtkWindow* window = GTK_WINDOW(m_main);
    const Press& press = m_last_press;
    if (press.button != GDK_BUTTON_PRIMARY || gtk_window_is_maximized(window)) return;
    GdkWindow* gdk_window = gtk_widget_get_window(m_main);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(m_main));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (gdk_window == nullptr || pointer == nullptr) return;
    GdkModifierType mask{};
    gdk_window_get_device_position(gdk_window, pointer, nullptr, nullptr, &mask);
    if ((mask & GDK_BUTTON1_MASK) == 0) return;
    GtkWidget* view = GTK_WIDGET(m_view);
    int w = gtk_widget_get_allocated_width(view), h = gtk_widget_get_allocated_height(view);
    bool left = press.x < RESIZE_BORDER, right = press.x >= w - RESIZE_BORDER;
    bool top = press.y < RESIZE_BORDER, bottom = press.y >= h - RESIZE_BORDER;
    if (!left && !right && !top && !bottom) return;
    GdkWindowEdge edge = top ? (left    ? GDK_WINDOW_EDGE_NORTH_WEST
                                : right ? GDK_WINDOW_EDGE_NORTH_EAST
                                        : GDK_WINDOW_EDGE_NORTH)
                         : bottom ? (left    ? GDK_WINDOW_EDGE_SOUTH_WEST
                                     : right ? GDK_WINDOW_EDGE_SOUTH_EAST
                                             : GDK_WINDOW_EDGE_SOUTH)
                                  : (left ? GDK_WINDOW_EDGE_WEST : GDK_WINDOW_EDGE_EAST);
    gtk_window_begin_resize_drag(window, edge, static_cast<int>(press.button), press.x_root, press.y_root,
                                 press.time);
}

void GtkShell::deliver_event(const std::string& script) {
    if (!m_page_ready) {
        if (m_pending_events.size() >= MAX_PENDING_EVENTS) m_pending_events.pop_front();
        m_pending_events.push_back(script);
        return;
    }
    webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void GtkShell::page_painted() {
    if (m_paint_reported) return;
    m_paint_reported = true;
    // For the window benchmark: one line once the page has painted, only when asked for.
    const char* report = std::getenv("TORVANE_REPORT_PAINT");
    if (report == nullptr || std::string_view(report) != "1") return;
    std::printf("painted %llu\n", static_cast<unsigned long long>(monotonic_ns()));
    std::fflush(stdout);
}

void GtkShell::emit(std::string_view event, const Json& payload) {
    guarded([&] {
        // JSON is a valid script expression, so the event travels as a call of the bridge.
        std::string script =
            "window.__torvaneDispatch(" + dump_compact(Json(std::string(event))) + "," + dump_compact(payload) + ")";
        post_to_ui([this, script = std::move(script)] { deliver_event(script); });
    });
}

void GtkShell::run_on_ui(std::function<void()> task) { post_to_ui(std::move(task)); }

void GtkShell::copy_to_clipboard(const std::string& text) {
    post_to_ui([text] {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
        // Handed to the desktop's clipboard manager, when there is one, so it outlives the window.
        gtk_clipboard_set_can_store(clipboard, nullptr, 0);
        gtk_clipboard_store(clipboard);
    });
}

void GtkShell::open_folder(const std::string& dir) {
    post_to_ui([dir] {
        GFile* file = g_file_new_for_path(dir.c_str());
        char* uri = g_file_get_uri(file);
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(uri, nullptr, &error)) g_clear_error(&error);
        g_free(uri);
        g_object_unref(file);
    });
}

void GtkShell::open_window(const WindowSpec& spec, WindowWatch watch) {
    guarded([&] { post_to_ui([this, spec, watch = std::move(watch)] { open_window_now(spec, watch); }); });
}

void GtkShell::close_window(const std::string& label) {
    guarded([&] { post_to_ui([this, label] { close_window_now(label); }); });
}

void GtkShell::open_window_now(const WindowSpec& spec, WindowWatch watch) {
    if (spec.label == "main" || m_windows.contains(spec.label)) return;
    auto entry = std::make_unique<SecondaryWindow>(SecondaryWindow{this, spec.label, nullptr, std::move(watch)});
    SecondaryWindow* win = entry.get();

    // A plain view of the same context: it never gets the bridge.
    WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(m_context));
    g_signal_connect(
        view, "decide-policy",
        G_CALLBACK(+[](WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer data) -> gboolean {
            if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                return FALSE;
            }
            auto* win = static_cast<SecondaryWindow*>(data);
            bool allowed = false;
            std::string target;
            guarded([&] {
                target = navigation_target(decision);
                NavigationWatcher watcher = win->watch.navigation;  // the watcher may ask to close this window
                allowed = !watcher || watcher(target);
            });
            if (!allowed) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                // A page that asks for a new window continues in this one.
                webkit_policy_decision_ignore(decision);
                webkit_web_view_load_uri(view, target.c_str());
                return TRUE;
            }
            return FALSE;
        }),
        win);
    report_load_failure(view, win);

    win->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(win->window);
    gtk_window_set_application(window, m_app);  // the launcher's too, before it is shown
    // Kept above the launcher: a click on the main window never hides it.
    if (m_main != nullptr) gtk_window_set_transient_for(window, GTK_WINDOW(m_main));
    gtk_widget_set_name(win->window, spec.label.c_str());
    gtk_window_set_role(window, spec.label.c_str());
    gtk_window_set_title(window, spec.title.c_str());
    gtk_window_set_default_size(window, spec.width, spec.height);
    if (spec.centred) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource(ICON_RESOURCE, nullptr)) {
        gtk_window_set_icon(window, icon);
        g_object_unref(icon);
    }
    g_signal_connect(win->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* win = static_cast<SecondaryWindow*>(data);
                         // Gone now: a close asked for meanwhile (the sign-in ending because the user
                         // closed this very window) must not touch it.
                         win->window = nullptr;
                         // Deferred: the watcher of this window may be running right now.
                         guarded([&] {
                             post_to_ui([shell = win->shell, label = win->label] { shell->m_windows.erase(label); });
                         });
                     }),
                     win);
    report_user_close(win);
    gtk_container_add(GTK_CONTAINER(win->window), GTK_WIDGET(view));
    m_windows.emplace(spec.label, std::move(entry));
    webkit_web_view_load_uri(view, spec.url.c_str());
    gtk_widget_show_all(win->window);
    gtk_window_present(window);
}

// A close from the window manager (the user) arrives as delete-event; close_window_now destroys
// the window without one, so the core hears only of closes it did not ask for.
void GtkShell::report_user_close(SecondaryWindow* win) {
    g_signal_connect(win->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto* win = static_cast<SecondaryWindow*>(data);
                         guarded([&] {
                             auto notice = win->watch.closed_by_user;
                             if (notice) notice();
                         });
                         return FALSE;  // and let it close
                     }),
                     win);
}

// A page that cannot load (offline, unknown host, TLS) is reported instead of WebKit's error page.
// Cancellations are no failure: a redirect the watcher refused, a navigation replaced by another.
// An unhandled TLS failure is reported through load-failed too.
void GtkShell::report_load_failure(WebKitWebView* view, SecondaryWindow* win) {
    g_signal_connect(view, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) -> gboolean {
                         if (g_error_matches(error, WEBKIT_POLICY_ERROR,
                                             WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
                             g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
                             return TRUE;
                         }
                         auto* win = static_cast<SecondaryWindow*>(data);
                         guarded([&] {
                             auto notice = win->watch.load_failed;
                             if (notice) notice(error != nullptr && error->message != nullptr ? error->message : "");
                         });
                         return TRUE;
                     }),
                     win);
}

void GtkShell::close_window_now(const std::string& label) {
    auto it = m_windows.find(label);
    if (it == m_windows.end() || it->second->window == nullptr) return;
    GtkWidget* window = std::exchange(it->second->window, nullptr);
    gtk_widget_destroy(window);
}

}  // namespace torvane
