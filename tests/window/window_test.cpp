// The real launcher window on a private Xvfb display, against a fake content server.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include "fakes/child_process.h"
#include "fakes/fake_server.h"
#include "fakes/microsoft_services.h"
#include "fakes/test_env.h"
#include "main/app_info.h"

// Last: Xlib's macros (None, Bool, Status…) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace torvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int SCREEN_W = 1280, SCREEN_H = 1024;

// Xvfb on the first free display; stopped by its pid at the end.
class XServer {
public:
    XServer()
        : m_process({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0",
                     std::to_string(SCREEN_W) + "x" + std::to_string(SCREEN_H) + "x24", "-nolisten", "tcp"}) {
        auto number = m_process.read_line(60s);
        if (!number) throw std::runtime_error("Xvfb did not start");
        m_name = ":" + *number;
        m_display = XOpenDisplay(m_name.c_str());
        if (m_display == nullptr) throw std::runtime_error("cannot connect to " + m_name);
        // A window may vanish between listing and querying it (a sign-in window closing): that
        // query fails and the window is simply not counted, instead of Xlib ending the test.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~XServer() {
        XCloseDisplay(m_display);
        // A polite stop lets Xvfb remove its lock file and socket.
        kill(m_process.pid(), SIGTERM);
        m_process.wait(10s);
    }

    const std::string& name() const { return m_name; }
    Display* display() const { return m_display; }

    // Viewable top-level windows whose title is `title`.
    std::vector<Window> windows_titled(const std::string& title) const {
        std::vector<Window> found;
        Window root_out = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        XSync(m_display, False);
        if (!XQueryTree(m_display, DefaultRootWindow(m_display), &root_out, &parent, &children, &count)) return found;
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attrs{};
            char* name = nullptr;
            if (XGetWindowAttributes(m_display, children[i], &attrs) && attrs.map_state == IsViewable &&
                XFetchName(m_display, children[i], &name) && name != nullptr) {
                if (title == name) found.push_back(children[i]);
            }
            if (name != nullptr) XFree(name);
        }
        if (children != nullptr) XFree(children);
        return found;
    }

    std::vector<Window> wait_for_windows(const std::string& title, std::chrono::seconds timeout) const {
        auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto found = windows_titled(title);
            if (!found.empty() || std::chrono::steady_clock::now() > until) return found;
            std::this_thread::sleep_for(100ms);
        }
    }

    // The viewable top-level window highest in the stacking order (0 when none).
    Window topmost() const {
        Window root_out = 0, parent = 0, top = 0;
        Window* children = nullptr;
        unsigned count = 0;
        XSync(m_display, False);
        if (!XQueryTree(m_display, DefaultRootWindow(m_display), &root_out, &parent, &children, &count)) return 0;
        for (unsigned i = 0; i < count; ++i) {  // bottom to top
            XWindowAttributes attrs{};
            if (XGetWindowAttributes(m_display, children[i], &attrs) && attrs.map_state == IsViewable) top = children[i];
        }
        if (children != nullptr) XFree(children);
        return top;
    }

    // A plain window of the test's own, mapped on top of everything; destroyed with the display.
    Window cover(int width, int height) const {
        Window w = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, static_cast<unsigned>(width),
                                       static_cast<unsigned>(height), 0, 0, 0);
        XStoreName(m_display, w, "cover");
        XMapRaised(m_display, w);
        XSync(m_display, False);
        return w;
    }

    // WM_CLASS: the instance name and the class name.
    std::pair<std::string, std::string> wm_class(Window w) const {
        XClassHint hint{};
        if (!XGetClassHint(m_display, w, &hint)) return {};
        std::pair<std::string, std::string> out{hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        return out;
    }

    struct Geometry {
        int x, y, width, height;
    };
    Geometry geometry(Window w) const {
        XWindowAttributes attrs{};
        XGetWindowAttributes(m_display, w, &attrs);
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(m_display, w, DefaultRootWindow(m_display), 0, 0, &x, &y, &child);
        return {x, y, attrs.width, attrs.height};
    }

    // The 32-bit items of a window property (empty when absent).
    std::vector<long> property(Window w, const char* name) const {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<long> out;
        if (XGetWindowProperty(m_display, w, XInternAtom(m_display, name, False), 0, 1 << 16, False, AnyPropertyType,
                               &type, &format, &count, &after, &data) == Success &&
            data != nullptr) {
            if (format == 32) out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
            XFree(data);
        }
        return out;
    }

    // A window property as xprop prints it ("NAME(TYPE) = value", or "NAME:  not found.").
    std::string xprop(Window w, const std::string& name) const;

    // What a window manager sends when the user closes a window.
    void request_close(Window w) const {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = XInternAtom(m_display, "WM_PROTOCOLS", False);
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(XInternAtom(m_display, "WM_DELETE_WINDOW", False));
        ev.xclient.data.l[1] = CurrentTime;
        XSendEvent(m_display, w, False, NoEventMask, &ev);
        XFlush(m_display);
    }

private:
    fakes::ChildProcess m_process;
    std::string m_name;
    Display* m_display = nullptr;
};

// Runs a tool to its end with the test's environment; its standard output.
std::string run_tool(const std::vector<std::string>& argv) {
    fakes::ChildProcess p(argv);
    std::string out = p.read_all_stdout(60s);
    EXPECT_EQ(p.wait(60s), 0) << argv[0];
    return out;
}

std::string XServer::xprop(Window w, const std::string& name) const {
    std::string out = run_tool({"/usr/bin/xprop", "-display", m_name, "-id", std::to_string(w), name});
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

void click(int x, int y) {
    run_tool({"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"});
}

// Presses the first button at (x, y), moves by (dx, dy) in a few steps and releases it.
void drag(int x, int y, int dx, int dy) {
    run_tool({"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "mousedown", "1"});
    std::this_thread::sleep_for(300ms);  // the page sees the press and asks for the resize
    for (int step = 1; step <= 4; ++step) {
        run_tool({"/usr/bin/xdotool", "mousemove", "--sync", std::to_string(x + dx * step / 4),
                  std::to_string(y + dy * step / 4)});
    }
    run_tool({"/usr/bin/xdotool", "mouseup", "1"});
}

struct Rgb {
    int r, g, b;
};

class Screenshot {
public:
    Screenshot(Window w, const fs::path& file) {
        run_tool({"/usr/bin/import", "-window", std::to_string(w), file.string()});
        m_pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
        if (m_pixbuf == nullptr) throw std::runtime_error("unreadable screenshot " + file.string());
    }
    ~Screenshot() { g_object_unref(m_pixbuf); }
    Rgb at(int x, int y) const {
        const guchar* p = gdk_pixbuf_get_pixels(m_pixbuf) + y * gdk_pixbuf_get_rowstride(m_pixbuf) +
                          x * gdk_pixbuf_get_n_channels(m_pixbuf);
        return {p[0], p[1], p[2]};
    }

private:
    GdkPixbuf* m_pixbuf = nullptr;
};

::testing::AssertionResult near(Rgb got, Rgb want, int tolerance = 8) {
    if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
        std::abs(got.b - want.b) <= tolerance) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "rgb(" << got.r << "," << got.g << "," << got.b << ") is not near rgb("
                                         << want.r << "," << want.g << "," << want.b << ")";
}

// A private D-Bus session bus, stopped by its pid at the end.
class SessionBus {
public:
    SessionBus() : m_process({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}) {
        auto address = m_process.read_line(60s);
        if (!address || address->empty()) throw std::runtime_error("dbus-daemon did not start");
        m_address = *address;
    }
    const std::string& address() const { return m_address; }

private:
    fakes::ChildProcess m_process;
    std::string m_address;
};

struct LauncherOptions {
    // The session bus the launcher registers on; none by default, so that every test's launcher
    // runs alone whatever bus the test itself was started with.
    std::string session_bus;
    // A bare home as a player has it: only HOME set (no XDG_* folders but the runtime one).
    bool bare_home = false;
    // Further variables, set last.
    std::map<std::string, std::string> env;
};

// The launcher on `x` with a throw-away home whose services all point at `server_url`.
class Launcher {
public:
    Launcher(const XServer& x, const std::string& server_url, const LauncherOptions& options = {})
        : m_home(server_url) {
        fs::path runtime = m_home.dir() / "run";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        m_home.env()
            .set("DISPLAY", x.name())
            .set("GDK_BACKEND", "x11")
            .unset("WAYLAND_DISPLAY")
            .set("XDG_RUNTIME_DIR", runtime.string())
            .set("NO_AT_BRIDGE", "1")  // no accessibility bus on a bare X server
            .set("TORVANE_REPORT_PAINT", "1");
        if (options.session_bus.empty()) {
            // An address no bus answers at: GLib neither connects nor starts a bus of its own.
            m_home.env().set("DBUS_SESSION_BUS_ADDRESS", "disabled:");
        } else {
            m_home.env().set("DBUS_SESSION_BUS_ADDRESS", options.session_bus);
        }
        if (options.bare_home) {
            fs::create_directories(home());
            m_home.env().set("HOME", home().string());
            for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
                m_home.env().unset(name);
            }
        } else {
            m_home.env()
                .set("XDG_CACHE_HOME", (m_home.dir() / "cache").string())
                .set("XDG_CONFIG_HOME", (m_home.dir() / "config").string());
        }
        // The proxies of the machine running the tests are not the test's.
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                                 "NO_PROXY"}) {
            m_home.env().unset(name);
        }
        for (const auto& [name, value] : options.env) m_home.env().set(name, value);
        m_process.emplace(std::vector<std::string>{fakes::built_program("torvane-launcher")});
    }

    fakes::ChildProcess& process() { return *m_process; }
    fakes::ScopedEnv& env() { return m_home.env(); }
    fs::path data_root() const { return m_home.data_root(); }
    fs::path log_file() const { return m_home.log_file(); }
    // The home of a bare-home launcher.
    fs::path home() const { return m_home.dir() / "home"; }

    // Waits for the line the launcher prints once the page has painted.
    void wait_painted() {
        auto line = m_process->read_line(120s);
        ASSERT_TRUE(line.has_value()) << "the page never painted; stderr: " << m_process->read_all_stderr(1s);
        EXPECT_TRUE(line->starts_with("painted ")) << *line;
    }

private:
    fakes::IsolatedHome m_home;
    std::optional<fakes::ChildProcess> m_process;
};

// A catalogue request that stays open until the test ends, so a command task is running.
struct HangingCatalogue {
    std::atomic<bool> released{false};
    void install(fakes::FakeServer& server) {
        server.route("GET", "/mods/torvane-servers.json", [this](const httplib::Request&, httplib::Response& res) {
            for (int i = 0; i < 1200 && !released; ++i) std::this_thread::sleep_for(50ms);
            res.set_content(R"({"servers":[]})", "application/json");
        });
    }
};

struct Release {
    HangingCatalogue& catalogue;
    ~Release() { catalogue.released = true; }
};

const std::string APPLICATION_ID_PROPERTY = "_GTK_APPLICATION_ID(UTF8_STRING) = \"" + std::string(APPLICATION_ID) + "\"";

// What a launcher started without a session bus printed on standard error, less the one line of
// WebKit's sandbox about the test's way of having no bus: an address no bus answers at, which the
// sandbox still hands to its D-Bus proxy (a player has a bus, or no address at all).
std::string stderr_without_bus(fakes::ChildProcess& launcher) {
    std::string err = launcher.read_all_stderr(5s), out;
    size_t start = 0;
    while (start < err.size()) {
        size_t end = err.find('\n', start);
        end = end == std::string::npos ? err.size() : end + 1;
        std::string_view line(err.data() + start, end - start);
        if (line.find("WARNING **") == std::string_view::npos ||
            line.find("Failed to connect to bus: Unknown or unsupported transport \u201cdisabled\u201d") ==
                std::string_view::npos) {
            out += line;
        }
        start = end;
    }
    // GLib separates its messages with an empty line.
    return out.find_first_not_of('\n') == std::string::npos ? "" : out;
}

fs::path artefact(const std::string& name) { return fs::path(TORVANE_BUILD_DIR) / name; }

TEST(LauncherWindow, OpensThePageFramelessAndTheCloseButtonEndsItWhileATaskRuns) {
    XServer x;
    HangingCatalogue catalogue;
    fakes::FakeServer server;
    Release release{catalogue};
    catalogue.install(server);
    Launcher launcher(x, server.url());
    launcher.wait_painted();

    auto windows = x.wait_for_windows("Torvane Launcher", 30s);
    ASSERT_EQ(windows.size(), 1u);
    Window w = windows[0];
    auto g = x.geometry(w);
    EXPECT_EQ(g.width, 980);
    EXPECT_EQ(g.height, 640);
    EXPECT_EQ(g.x, (SCREEN_W - 980) / 2);
    EXPECT_EQ(g.y, (SCREEN_H - 640) / 2);

    // No system decorations: the decorations field of the Motif hints is set and empty.
    auto motif = x.property(w, "_MOTIF_WM_HINTS");
    ASSERT_GE(motif.size(), 3u);
    EXPECT_TRUE(motif[0] & 2);
    EXPECT_EQ(motif[2], 0);
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(x.display(), w, &hints, &supplied));
    EXPECT_TRUE(hints.flags & PMinSize);
    EXPECT_EQ(hints.min_width, 820);
    EXPECT_EQ(hints.min_height, 560);
    auto icon = x.property(w, "_NET_WM_ICON");
    ASSERT_GE(icon.size(), 2u);
    EXPECT_EQ(icon[0], 32);
    EXPECT_EQ(icon[1], 32);
    // The desktop entry's StartupWMClass names the window.
    EXPECT_EQ(x.wm_class(w), std::make_pair(std::string(APPLICATION_ID), std::string(APPLICATION_ID)));

    // The page rendered: its dark background and the sign-in card in the middle.
    {
        Screenshot shot(w, artefact("window-smoke.png"));
        EXPECT_TRUE(near(shot.at(60, 600), {0x0a, 0x0d, 0x2a}));
        EXPECT_TRUE(near(shot.at(490, 330), {0x14, 0x1a, 0x4a}));
    }
    // The page asked for the catalogue through the bridge; that task is still waiting.
    EXPECT_EQ(server.count("/mods/torvane-servers.json"), 1u);

    // The page's close button (top right, 34 × 30) ends the process at once with status 0.
    click(g.x + 980 - 17, g.y + 15);
    EXPECT_EQ(launcher.process().wait(30s), 0);
    EXPECT_EQ(launcher.process().read_all_stdout(5s), "");
    EXPECT_EQ(stderr_without_bus(launcher.process()), "");
}

TEST(LauncherWindow, ClosingTheWindowFromOutsideEndsWithStatusZero) {
    XServer x;
    HangingCatalogue catalogue;
    fakes::FakeServer server;
    Release release{catalogue};
    catalogue.install(server);
    Launcher launcher(x, server.url());
    launcher.wait_painted();
    auto windows = x.wait_for_windows("Torvane Launcher", 30s);
    ASSERT_EQ(windows.size(), 1u);

    x.request_close(windows[0]);
    EXPECT_EQ(launcher.process().wait(30s), 0);
    EXPECT_EQ(stderr_without_bus(launcher.process()), "");
}

TEST(LauncherWindow, SignInWindowHasNoBridgeAndIsClosedAfterTheRedirect) {
    XServer x;
    fakes::FakeServer server;
    std::atomic<bool> proceed{false};
    // The authorization page reports whether it sees a bridge, then waits for the test's word
    // before following the redirect with an error.
    server.serve("/oauth20_authorize.srf", R"(<!DOCTYPE html><html><body><p>Microsoft</p><script>
        const handlers = window.webkit && window.webkit.messageHandlers;
        fetch('/report?bridge=' + typeof window.torvane + '&handler=' + typeof (handlers && handlers.torvane));
        async function poll() {
          const r = await fetch('/proceed');
          if ((await r.text()) === 'go') location.href = '/oauth20_desktop.srf?error=access_denied';
          else setTimeout(poll, 100);
        }
        poll();
    </script></body></html>)",
                 "text/html");
    server.serve("/report", "");
    server.route("GET", "/proceed", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(proceed ? "go" : "wait", "text/plain");
    });
    server.serve("/oauth20_desktop.srf", "redirect page");
    Launcher launcher(x, server.url());
    launcher.wait_painted();
    auto main = x.wait_for_windows("Torvane Launcher", 30s);
    ASSERT_EQ(main.size(), 1u);
    auto g = x.geometry(main[0]);

    // "Se connecter avec Microsoft" in the middle of the sign-in card.
    click(g.x + 490, g.y + 394);
    auto login = x.wait_for_windows("Connexion Microsoft", 60s);
    ASSERT_EQ(login.size(), 1u);
    auto lg = x.geometry(login[0]);
    EXPECT_EQ(lg.width, 520);
    EXPECT_EQ(lg.height, 720);
    EXPECT_EQ(lg.x, (SCREEN_W - 520) / 2);

    for (int i = 0; i < 600 && server.count("/report") == 0; ++i) std::this_thread::sleep_for(100ms);
    auto requests = server.requests();
    auto report = std::find_if(requests.begin(), requests.end(), [](auto& r) { return r.path == "/report"; });
    ASSERT_NE(report, requests.end());
    EXPECT_EQ(report->target, "/report?bridge=undefined&handler=undefined");
    auto authorize = std::find_if(requests.begin(), requests.end(),
                                  [](auto& r) { return r.path == "/oauth20_authorize.srf"; });
    ASSERT_NE(authorize, requests.end());
    EXPECT_TRUE(authorize->target.starts_with("/oauth20_authorize.srf?client_id=")) << authorize->target;

    proceed = true;
    for (int i = 0; i < 600 && !x.windows_titled("Connexion Microsoft").empty(); ++i) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(x.windows_titled("Connexion Microsoft").empty());
    // The watcher cancelled the redirect: its page was never loaded. The main window lives on.
    EXPECT_EQ(server.count("/oauth20_desktop.srf"), 0u);
    EXPECT_EQ(x.windows_titled("Torvane Launcher").size(), 1u);
    EXPECT_FALSE(launcher.process().wait(0ms).has_value());
}

TEST(LauncherWindow, TheEdgeBandResizesButNeverTakesAClickFromAButton) {
    XServer x;
    fakes::FakeServer server;
    Launcher launcher(x, server.url());
    launcher.wait_painted();
    auto windows = x.wait_for_windows("Torvane Launcher", 30s);
    ASSERT_EQ(windows.size(), 1u);
    auto g = x.geometry(windows[0]);

    // The bare bottom-right corner still resizes the frameless window.
    drag(g.x + g.width - 2, g.y + g.height - 2, 60, 40);
    // Until the size has settled (the move comes in steps, and the page lays out after each).
    auto resized = x.geometry(windows[0]);
    for (int i = 0, still = 0; i < 100 && still < 5; ++i) {
        std::this_thread::sleep_for(100ms);
        auto now = x.geometry(windows[0]);
        still = now.width != g.width && now.width == resized.width && now.height == resized.height ? still + 1 : 0;
        resized = now;
    }
    EXPECT_GT(resized.width, g.width);
    EXPECT_GT(resized.height, g.height);

    // The top row of the close button lies within the band, and is a click on "×" all the same.
    // A click that lands while the page still lays out the new size is tried again: one that the
    // band took would start a resize each time, and the window would never close.
    std::optional<int> status;
    for (int attempt = 0; attempt < 3 && !status; ++attempt) {
        click(resized.x + resized.width - 17, resized.y + 1);
        status = launcher.process().wait(10s);
    }
    EXPECT_EQ(status, 0);
}

// Whether the sign-in view shows its error box (a red-tinted block under the button, where the
// spinner stood while the sign-in ran) within 30 s.
bool shows_sign_in_error(Window main, const std::string& file) {
    for (int attempt = 0; attempt < 30; ++attempt) {
        Screenshot shot(main, artefact(file));
        for (int y = 380; y < 600; ++y) {  // its border, or its text, is the only red here
            Rgb c = shot.at(490, y);
            if (c.r > c.b && c.r > 0x25) return true;
        }
        std::this_thread::sleep_for(1s);
    }
    return false;
}

// The authorization page of the fake: a plain page that stays until the test acts.
void serve_quiet_sign_in(fakes::FakeServer& server) {
    server.serve("/oauth20_authorize.srf", "<!DOCTYPE html><html><body><p>Microsoft</p></body></html>", "text/html");
}

TEST(LauncherWindow, SignInWindowStaysAboveTheLauncherAndClosingItEndsTheSignIn) {
    XServer x;
    SessionBus bus;
    fakes::FakeServer server;
    serve_quiet_sign_in(server);
    LauncherOptions options;
    options.session_bus = bus.address();
    Launcher launcher(x, server.url(), options);
    launcher.wait_painted();
    auto main = x.wait_for_windows("Torvane Launcher", 30s);
    ASSERT_EQ(main.size(), 1u);
    auto g = x.geometry(main[0]);

    click(g.x + 490, g.y + 394);
    auto login = x.wait_for_windows("Connexion Microsoft", 60s);
    ASSERT_EQ(login.size(), 1u);
    Window parent = 0;
    ASSERT_TRUE(XGetTransientForHint(x.display(), login[0], &parent));
    EXPECT_EQ(parent, main[0]);
    EXPECT_EQ(x.xprop(login[0], "_GTK_APPLICATION_ID"), APPLICATION_ID_PROPERTY);

    // Closed by hand: the sign-in answers at once ("Connexion annulée." in the page's error box)
    // instead of waiting for its 300 s limit.
    for (int i = 0; i < 600 && server.count("/oauth20_authorize.srf") == 0; ++i) std::this_thread::sleep_for(100ms);
    x.request_close(login[0]);
    for (int i = 0; i < 300 && !x.windows_titled("Connexion Microsoft").empty(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(x.windows_titled("Connexion Microsoft").empty());
    EXPECT_TRUE(shows_sign_in_error(main[0], "window-signin-closed.png"));
    EXPECT_FALSE(launcher.process().wait(0ms).has_value());
}

TEST(LauncherWindow, ASignInPageThatCannotLoadClosesItsWindow) {
    XServer x;
    fakes::FakeServer server;
    const std::string nowhere = fakes::refused_url();
    LauncherOptions options;
    options.env = {{"TORVANE_MS_LOGIN_URL", nowhere}};
    Launcher launcher(x, server.url(), options);
    launcher.wait_painted();
    auto main = x.wait_for_windows("Torvane Launcher", 30s);
    ASSERT_EQ(main.size(), 1u);
    auto g = x.geometry(main[0]);

    // The window may come and go before it is seen; either way it must not stay (WebKit's error
    // page waiting for the time limit), and the sign-in is over: its error box shows.
    click(g.x + 490, g.y + 394);
    std::this_thread::sleep_for(1s);
    for (int i = 0; i < 300 && !x.windows_titled("Connexion Microsoft").empty(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(x.windows_titled("Connexion Microsoft").empty());
    EXPECT_TRUE(shows_sign_in_error(main[0], "window-signin-failed.png"));
    EXPECT_FALSE(launcher.process().wait(0ms).has_value());
}

TEST(LauncherWindow, SecondStartBringsTheWindowToTheFrontAndExitsZero) {
    XServer x;
    SessionBus bus;
    HangingCatalogue catalogue;
    fakes::FakeServer server;
    Release release{catalogue};
    catalogue.install(server);
    LauncherOptions options;
    options.session_bus = bus.address();
    Launcher first(x, server.url(), options);
    first.wait_painted();
    auto windows = x.wait_for_windows("Torvane Launcher", 30s);
    ASSERT_EQ(windows.size(), 1u);
    // On a session bus the window carries its application's id (GTK writes it with the bus name),
    // as desktops expect of an application's windows.
    EXPECT_EQ(x.xprop(windows[0], "_GTK_APPLICATION_ID"), APPLICATION_ID_PROPERTY);
    x.cover(SCREEN_W, SCREEN_H);
    ASSERT_NE(x.topmost(), windows[0]);

    // The self-check never hands over: it runs (and here fails, the server has no game) on its own.
    fakes::ChildProcess selftest({fakes::built_program("torvane-launcher"), "--selftest"});
    EXPECT_TRUE(selftest.read_all_stdout(120s).starts_with("== INSTALL"));
    EXPECT_EQ(selftest.wait(10s), 1);
    EXPECT_NE(x.topmost(), windows[0]);

    // Same user, same session bus: the second start hands over to the first and ends.
    fakes::ChildProcess second({fakes::built_program("torvane-launcher")});
    EXPECT_EQ(second.wait(60s), 0);
    EXPECT_EQ(second.read_all_stdout(5s), "");
    EXPECT_EQ(second.read_all_stderr(5s), "");
    for (int i = 0; i < 300 && x.topmost() != windows[0]; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(x.topmost(), windows[0]) << "the running launcher's window was not brought to the front";
    EXPECT_EQ(x.windows_titled("Torvane Launcher"), windows);
    EXPECT_FALSE(first.process().wait(0ms).has_value());
    // Its page still answers: one catalogue request, from the first start only.
    EXPECT_EQ(server.count("/mods/torvane-servers.json"), 1u);
}

// The live processes below `root` whose name, as the kernel keeps it (15 characters), is `name`.
std::vector<pid_t> descendants_named(pid_t root, const std::string& name) {
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = fakes::read_text(e.path() / "stat");  // "pid (comm) state ppid …"
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        pid_t parent = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &parent) == 1) children[parent].push_back(std::stoi(pid));
    }
    std::vector<pid_t> found, todo{root};
    while (!todo.empty()) {
        pid_t p = todo.back();
        todo.pop_back();
        for (pid_t c : children[p]) {
            std::string comm = fakes::read_text("/proc/" + std::to_string(c) + "/comm");
            if (comm == name + "\n") found.push_back(c);
            todo.push_back(c);
        }
    }
    return found;
}

std::string namespace_of(pid_t pid, const std::string& kind) {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/" + kind, ec).string();
}

// The "Seccomp:" line of /proc/<pid>/status: 0 none, 2 a filter.
std::string seccomp_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Seccomp:")) return line;
    }
    return "";
}

TEST(LauncherWindow, EveryWebViewRunsInTheSandbox) {
    XServer x;
    fakes::FakeServer server;
    serve_quiet_sign_in(server);
    Launcher launcher(x, server.url());
    launcher.wait_painted();
    auto main = x.wait_for_windows("Torvane Launcher", 30s);
    ASSERT_EQ(main.size(), 1u);
    auto g = x.geometry(main[0]);
    // The page of the sign-in is open too (a foreign page, in a view of the same kind).
    click(g.x + 490, g.y + 394);
    ASSERT_EQ(x.wait_for_windows("Connexion Microsoft", 60s).size(), 1u);
    for (int i = 0; i < 600 && server.count("/oauth20_authorize.srf") == 0; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(server.count("/oauth20_authorize.srf"), 1u);

    // The player's sign-in record, which no page may read.
    const fs::path record = launcher.data_root() / "auth.json";
    fs::create_directories(record.parent_path());
    std::ofstream(record) << R"({"refresh_token":"secret"})";
    const pid_t launcher_pid = launcher.process().pid();
    ASSERT_TRUE(fs::exists(fs::path("/proc/" + std::to_string(launcher_pid) + "/root") / record.relative_path()));

    auto pages = descendants_named(launcher_pid, "WebKitWebProces");
    ASSERT_FALSE(pages.empty());
    for (pid_t page : pages) {
        SCOPED_TRACE("page process " + std::to_string(page));
        // Its own namespaces: its own view of the files, no network, no other processes.
        for (const char* kind : {"mnt", "net", "pid"}) {
            EXPECT_NE(namespace_of(page, kind), namespace_of(launcher_pid, kind)) << kind;
        }
        EXPECT_EQ(seccomp_of(page), "Seccomp:\t2");
        EXPECT_FALSE(fs::exists(fs::path("/proc/" + std::to_string(page) + "/root") / record.relative_path()));
        EXPECT_FALSE(fs::exists(fs::path("/proc/" + std::to_string(page) + "/root") / launcher.data_root().relative_path()));
    }
    EXPECT_FALSE(launcher.process().wait(0ms).has_value());
}

TEST(LauncherWindow, ANameHeldByAProgramThatNeverAnswersLeavesTheWindowToOpenAlone) {
    XServer x;
    SessionBus bus;
    fakes::FakeServer server;
    std::optional<fakes::ChildProcess> squatter;
    {
        fakes::ScopedEnv env;
        env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
        squatter.emplace(std::vector<std::string>{fakes::built_program("bus_name_squatter"), APPLICATION_ID});
    }
    ASSERT_EQ(squatter->read_line(30s), std::optional<std::string>("owned")) << squatter->read_all_stderr(1s);

    LauncherOptions options;
    options.session_bus = bus.address();
    Launcher launcher(x, server.url(), options);
    launcher.wait_painted();
    EXPECT_EQ(x.wait_for_windows("Torvane Launcher", 30s).size(), 1u);
    EXPECT_FALSE(launcher.process().wait(0ms).has_value());
    // The support log says why this launcher did not hand over to the one already "running".
    const std::string log = fakes::read_text(launcher.log_file());
    EXPECT_NE(log.find(" session bus: the holder of " + std::string(APPLICATION_ID) + " does not answer ("),
              std::string::npos)
        << log;
}

// Every path under `home` (relative) that is not the data root, the log folder or a parent of them.
std::vector<std::string> strays_in(const fs::path& home) {
    const std::vector<std::string> allowed = {".local/share/TorvaneLauncher", ".local/state/TorvaneLauncher"};
    std::vector<std::string> strays;
    for (const auto& e : fs::recursive_directory_iterator(home)) {
        std::string rel = fs::relative(e.path(), home).string();
        bool ok = false;
        for (const auto& keep : allowed) {
            ok = ok || rel == keep || rel.starts_with(keep + "/") || keep.starts_with(rel + "/");
        }
        if (!ok) strays.push_back(rel);
    }
    return strays;
}

TEST(LauncherWindow, SignInInABareHomeLeavesNothingOutsideTheDataRoot) {
    XServer x;
    fakes::FakeServer server;
    fakes::MicrosoftServices microsoft(server);
    // An authorization page that stores what sites store (a cookie, local storage, a database),
    // then answers with a code.
    server.route("GET", "/oauth20_authorize.srf", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Set-Cookie", "session=abc; Max-Age=3600; Path=/");
        res.set_content(R"(<!DOCTYPE html><html><body><p>Microsoft</p><script>
            document.cookie = 'seen=1; max-age=3600; path=/';
            localStorage.setItem('k', 'v');
            indexedDB.open('store', 1);
            setTimeout(() => { location.href = '/oauth20_desktop.srf?code=M.test.1'; }, 1000);
        </script></body></html>)",
                        "text/html");
    });
    LauncherOptions options;
    options.bare_home = true;
    Launcher launcher(x, server.url(), options);
    launcher.wait_painted();
    auto main = x.wait_for_windows("Torvane Launcher", 30s);
    ASSERT_EQ(main.size(), 1u);
    auto g = x.geometry(main[0]);

    click(g.x + 490, g.y + 394);  // "Se connecter avec Microsoft"
    const fs::path auth = launcher.home() / ".local/share/TorvaneLauncher/auth.json";
    for (int i = 0; i < 600 && !fs::exists(auth); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(auth)) << "the sign-in did not finish";
    EXPECT_EQ(microsoft.requests(fakes::MicrosoftServices::Route::Profile).size(), 1u);
    for (int i = 0; i < 300 && !x.windows_titled("Connexion Microsoft").empty(); ++i) std::this_thread::sleep_for(100ms);

    x.request_close(main[0]);
    EXPECT_EQ(launcher.process().wait(30s), 0);
    EXPECT_EQ(strays_in(launcher.home()), std::vector<std::string>{});
    // The window writes the support log in its default place.
    const std::string log = fakes::read_text(launcher.home() / ".local/state/TorvaneLauncher/launcher.log");
    EXPECT_NE(log.find(" start torvane-launcher "), std::string::npos) << log;
    EXPECT_NE(log.find(" command microsoft_login ok ("), std::string::npos) << log;
}

TEST(LauncherWindow, SignInWindowTakesTheProxyTheDownloadsTake) {
    XServer x;
    fakes::FakeServer server, proxy;
    // The sign-in host is a name only the proxy reaches here; the downloads go to the fake services
    // directly, as no_proxy says. The HTTP proxy is written without a scheme, as libcurl allows.
    const std::string login = "http://localhost:" + std::to_string(server.port());
    proxy.serve(login + "/oauth20_authorize.srf", "<html><body>proxied</body></html>", "text/html");
    LauncherOptions options;
    options.env = {{"TORVANE_MS_LOGIN_URL", login}, {"http_proxy", "127.0.0.1:" + std::to_string(proxy.port())},
                   {"https_proxy", proxy.url()}, {"no_proxy", "127.0.0.1"}};
    Launcher launcher(x, server.url(), options);
    launcher.wait_painted();
    auto main = x.wait_for_windows("Torvane Launcher", 30s);
    ASSERT_EQ(main.size(), 1u);
    auto g = x.geometry(main[0]);

    click(g.x + 490, g.y + 394);  // "Se connecter avec Microsoft"
    auto through_proxy = [&] {
        for (const auto& r : proxy.requests()) {
            if (r.target.starts_with(login + "/oauth20_authorize.srf?client_id=")) return true;
        }
        return false;
    };
    for (int i = 0; i < 600 && !through_proxy(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(through_proxy()) << "the sign-in page was not asked of the proxy";
    EXPECT_EQ(server.count("/oauth20_authorize.srf"), 0u);
    // The page's catalogue request went straight to the services.
    EXPECT_GE(server.count("/mods/torvane-servers.json"), 1u);
    EXPECT_EQ(proxy.count("/mods/torvane-servers.json"), 0u);
}

TEST(LauncherWindow, WithoutADisplayItSaysWhyAndExits101) {
    fakes::IsolatedHome home;
    home.env().unset("DISPLAY").unset("WAYLAND_DISPLAY");
    fakes::ChildProcess launcher({fakes::built_program("torvane-launcher")});
    EXPECT_EQ(launcher.wait(60s), 101);
    std::string err = launcher.read_all_stderr(5s);
    EXPECT_TRUE(err.starts_with("erreur au lancement du launcher: ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(launcher.read_all_stdout(5s), "");
}

}  // namespace
}  // namespace torvane
