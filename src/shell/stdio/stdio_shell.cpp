#include "shell/stdio/stdio_shell.h"

#include <istream>
#include <ostream>

namespace torvane {

void StdioShell::write_line(const Json& line) {
    std::string text = dump_compact(line);
    std::lock_guard lock(m_out_mutex);
    m_out << text << '\n';
    m_out.flush();
}

void StdioShell::emit(std::string_view event, const Json& payload) {
    Json line = Json::object();
    line["event"] = std::string(event);
    line["payload"] = payload;
    write_line(line);
}

void StdioShell::run_on_ui(std::function<void()> task) {
    std::lock_guard lock(m_ui_mutex);
    task();
}

void StdioShell::open_window(const WindowSpec& spec, WindowWatch watch) {
    std::lock_guard lock(m_ui_mutex);
    if (m_windows.contains(spec.label)) return;
    m_windows[spec.label] = std::move(watch);
    Json line = Json::object();
    line["window"] = "open";
    line["label"] = spec.label;
    line["url"] = spec.url;
    line["title"] = spec.title;
    line["width"] = spec.width;
    line["height"] = spec.height;
    write_line(line);
}

void StdioShell::close_window(const std::string& label) {
    std::lock_guard lock(m_ui_mutex);
    if (m_windows.erase(label) == 0) return;
    Json line = Json::object();
    line["window"] = "close";
    line["label"] = label;
    write_line(line);
}

void StdioShell::copy_to_clipboard(const std::string& text) {
    Json line = Json::object();
    line["clipboard"] = text;
    write_line(line);
}

void StdioShell::open_folder(const std::string& dir) {
    Json line = Json::object();
    line["open"] = "folder";
    line["path"] = dir;
    write_line(line);
}

void StdioShell::handle_line(const std::string& line, const CallHandler& handler) {
    auto parsed = parse_json(line);
    if (!parsed || !parsed->is_object()) {
        Json out = Json::object();
        out["id"] = nullptr;
        out["ok"] = false;
        out["error"] = "ligne illisible : " + (parsed ? std::string("objet attendu") : parsed.error().message);
        write_line(out);
        return;
    }
    const Json& msg = *parsed;
    if (auto nav = msg.find("navigate"); nav != msg.end()) {
        std::string label = nav->is_string() ? nav->get<std::string>() : "";
        std::string url = msg.contains("url") && msg["url"].is_string() ? msg["url"].get<std::string>() : "";
        bool allowed = true;
        {
            std::lock_guard lock(m_ui_mutex);
            auto it = m_windows.find(label);
            if (it == m_windows.end()) return;
            NavigationWatcher watcher = it->second.navigation;  // the watcher may close its own window
            allowed = !watcher || watcher(url);
        }
        // The URL is not echoed: a sign-in redirect carries the authorization code.
        Json out = Json::object();
        out["navigation"] = label;
        out["allowed"] = allowed;
        write_line(out);
        return;
    }
    if (msg.contains("window")) {
        handle_window_notice(msg);
        return;
    }
    Json id = msg.contains("id") ? msg["id"] : Json(nullptr);
    auto answer = [this, id](Result<Json> result) {
        Json out = Json::object();
        out["id"] = id;
        out["ok"] = result.has_value();
        if (result) {
            out["value"] = std::move(*result);
        } else {
            out["error"] = result.error().message;
        }
        write_line(out);
    };
    auto cmd = msg.find("cmd");
    if (cmd == msg.end() || !cmd->is_string()) {
        answer(Error("ligne illisible : \"cmd\" manquant"));
        return;
    }
    std::string name = cmd->get<std::string>();
    Json args = msg.contains("args") ? msg["args"] : Json::object();
    if (!handler(name, args, answer)) answer(Error("commande inconnue : " + name));
}

// What the user or the network did to an open window; a notice for a window that is not open is
// dropped, as a real window's late signal would be.
void StdioShell::handle_window_notice(const Json& msg) {
    auto text = [&](const char* key) {
        auto it = msg.find(key);
        return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string what = text("window"), label = text("label");
    std::lock_guard lock(m_ui_mutex);
    auto it = m_windows.find(label);
    if (it == m_windows.end()) return;
    if (what == "closed") {
        // Gone before anyone is told, as a window closed by hand is.
        WindowWatch watch = std::move(it->second);
        m_windows.erase(it);
        if (watch.closed_by_user) watch.closed_by_user();
    } else if (what == "load-failed") {
        auto notice = it->second.load_failed;  // the notice may close its own window
        if (notice) notice(text("error"));
    }
}

void StdioShell::run(std::istream& in, const CallHandler& handler, const std::function<void()>& wait_idle) {
    // A tied input flushes the output before every read, outside m_out_mutex: a line another
    // thread is writing would go out twice or be cut. Each write_line flushes on its own.
    in.tie(nullptr);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        handle_line(line, handler);
    }
    wait_idle();
}

}  // namespace torvane
