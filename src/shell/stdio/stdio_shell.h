#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <mutex>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "shell/shell.h"

namespace torvane {

// The headless adapter: one JSON object per line in, one per line out.
//   in:  {"id":N,"cmd":"play","args":{…}}            a command call
//        {"navigate":"ms-login","url":"…"}            a navigation in an open window
//        {"window":"closed","label":"…"}              the user closes an open window
//        {"window":"load-failed","label":"…","error":"…"}  an open window's page cannot load
//   out: {"id":N,"ok":true,"value":…} / {"id":N,"ok":false,"error":"…"}
//        {"event":"progress","payload":{…}}
//        {"window":"open","label":"…","url":"…","title":"…","width":W,"height":H}
//        {"window":"close","label":"…"}
//        {"navigation":"ms-login","allowed":true|false}   (the URL is not echoed)
//        {"clipboard":"…"}                              text put on the clipboard
//        {"open":"folder","path":"…"}                   a folder shown in the file manager
class StdioShell : public Shell {
public:
    using Reply = std::function<void(Result<Json>)>;
    // Starts a command; false when the name is unknown. `reply` is called exactly once.
    using CallHandler = std::function<bool(const std::string& name, const Json& args, Reply reply)>;

    explicit StdioShell(std::ostream& out) : m_out(out) {}

    // Reads lines until the end of `in`, then calls `wait_idle` so every call is answered
    // before returning. Unties `in` from its output stream: only write_line writes, whole lines.
    void run(std::istream& in, const CallHandler& handler, const std::function<void()>& wait_idle);

    void emit(std::string_view event, const Json& payload) override;
    void run_on_ui(std::function<void()> task) override;
    void open_window(const WindowSpec& spec, WindowWatch watch) override;
    void close_window(const std::string& label) override;
    void copy_to_clipboard(const std::string& text) override;
    void open_folder(const std::string& dir) override;

private:
    void write_line(const Json& line);
    void handle_line(const std::string& line, const CallHandler& handler);
    void handle_window_notice(const Json& msg);

    std::ostream& m_out;
    std::mutex m_out_mutex;
    // Stands in for the UI thread: UI tasks, watchers and window changes run one at a time.
    std::recursive_mutex m_ui_mutex;
    std::map<std::string, WindowWatch> m_windows;
};

}  // namespace torvane
