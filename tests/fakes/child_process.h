#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace torvane::fakes {

// A program started by a test with pipes on its standard streams, killed (SIGKILL, by pid) when
// the object is destroyed. The environment is the test process's at start.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    void write_line(const std::string& line);
    void close_input();
    // The next line of standard output, or nullopt at end of output or after `timeout`.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout);
    // Everything left on standard output and standard error until the program ends.
    std::string read_all_stdout(std::chrono::milliseconds timeout);
    std::string read_all_stderr(std::chrono::milliseconds timeout);
    // Waits for the exit; the status (or -signal), or nullopt after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout);

private:
    bool fill(int fd, std::string& buffer, std::chrono::milliseconds timeout);
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1, m_err = -1;
    std::string m_out_buffer, m_err_buffer;
    std::optional<int> m_status;
};

// The headless launcher (build/torvane-stdio) driven by JSON lines.
class StdioLauncher {
public:
    explicit StdioLauncher(const std::string& program);
    ChildProcess& process() { return m_process; }

    void send(const Json& message);
    // Sends {"id","cmd","args"} and returns the answer line of that id. Lines read meanwhile are
    // kept in lines().
    Json call(const std::string& cmd, const Json& args = Json::object(),
              std::chrono::milliseconds timeout = std::chrono::seconds(120));
    // The first line satisfying `pred` that no earlier wait_for returned, among the lines read
    // so far or those still to come; throws on timeout.
    Json wait_for(const std::function<bool(const Json&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(120));
    const std::vector<Json>& lines() const { return m_lines; }
    // Events of one name, in order.
    std::vector<Json> events(const std::string& name) const;

private:
    std::optional<Json> read_one(std::chrono::milliseconds timeout);
    ChildProcess m_process;
    std::vector<Json> m_lines;
    std::vector<bool> m_consumed;  // lines already returned by wait_for
    int m_next_id = 1;
};

// What a run of build/torvane-launcher printed and how it ended.
struct LauncherRun {
    std::string out, err;
    std::optional<int> status;
};

// Runs build/torvane-launcher with `args` (the self-check by default) to its end.
LauncherRun run_launcher(const std::vector<std::string>& args = {"--selftest"},
                         std::chrono::milliseconds timeout = std::chrono::seconds(180));

// Path of a built program: TORVANE_BUILD_DIR/<name>.
std::string built_program(const std::string& name);

}  // namespace torvane::fakes
