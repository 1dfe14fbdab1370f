/*
 * Starts programs with pipes on their standard streams and talks to them, either as raw text or as
 * one JSON message a line. ChildProcess owns the pid and the pipe ends; output goes from the pipe
 * into a buffer, from which whole lines are cut. StdioLauncher sits on top of it and keeps each
 * parsed line in m_lines, so that call, wait_for and events can look at the same history in any
 * order. run_launcher is the one-shot form: start, drain both outputs, then collect the status.
 * Reads happen only inside these calls, on the caller's thread, and each has a deadline.
 */
#include "fakes/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace torvane::fakes {

// argv must hold at least the program, given as a path, since posix_spawn does not search PATH.
// The pointers in args borrow from argv, which outlives the spawn.
ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps these descriptors out of every started program; the dup2 copies on 0, 1
    // and 2 do not carry the flag. A child that inherited the write end of its own input would
    // never see end of file after close_input().
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends must go here: while this process held a write end of out or err, reading
    // them would never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    m_in = in[1];
    m_out = out[0];
    m_err = err[0];
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    // Writing to a program that has ended then fails with EPIPE instead of killing the test
    // process. The setting holds for the whole process.
    signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess() {
    // Once wait() has stored a status the pid is reaped and may belong to another process, so it
    // must not be signalled. Otherwise the waitpid after the kill keeps a zombie from staying
    // behind.
    if (m_pid > 0 && !m_status) {
        kill(m_pid, SIGKILL);
        int st = 0;
        waitpid(m_pid, &st, 0);
    }
    for (int fd : {m_in, m_out, m_err})
        if (fd >= 0) close(fd);
}

void ChildProcess::write_line(const std::string& line) {
    std::string data = line + "\n";
    const char* p = data.data();
    size_t left = data.size();
    // A pipe may take only part of the data, so the loop goes on from where the last write
    // stopped. Errors other than EINTR drop the rest of the line without telling the caller.
    while (left > 0) {
        ssize_t n = ::write(m_in, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void ChildProcess::close_input() {
    if (m_in >= 0) close(m_in);
    // With -1 a second call and the destructor skip the descriptor, whose number may have been
    // reused by then.
    m_in = -1;
}

// One poll and at most one read. False stands for timeout, error and end of file alike; read_line
// has to tell them apart.
bool ChildProcess::fill(int fd, std::string& buffer, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(timeout.count()));
    if (r <= 0) return false;
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    buffer.append(buf, static_cast<size_t>(n));
    return true;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // One read can bring several lines or part of one: from "a\nb\nc" this returns "a", then
        // "b", and keeps "c" until its newline comes. A last line without a newline is never
        // returned here, but stays in the buffer for read_all_stdout.
        if (auto nl = m_out_buffer.find('\n'); nl != std::string::npos) {
            std::string line = m_out_buffer.substr(0, nl);
            m_out_buffer.erase(0, nl + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Also keeps a negative timeout from reaching poll, which would wait without limit.
        if (left.count() <= 0) return std::nullopt;
        if (!fill(m_out, m_out_buffer, left)) {
            // End of output or timeout.
            pollfd p{m_out, POLLIN, 0};
            // A hang-up with nothing left to read is the end of output, so there is no point in
            // waiting for the deadline. In other cases the loop tries again.
            if (poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) && !(p.revents & POLLIN)) return std::nullopt;
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        }
    }
}

// Hands over what read_line left in the buffer plus what still arrives, and leaves the buffer
// empty. At the deadline it returns what it has, so a caller cannot tell a timeout from the end of
// the stream.
static std::string drain(int fd, std::string& buffer, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The deadline may pass between the loop test and this line; the clamp to 0 stops poll
        // from taking a negative value as forever.
        if (poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        buffer.append(buf, static_cast<size_t>(n));
    }
    std::string out = std::move(buffer);
    buffer.clear();
    return out;
}

std::string ChildProcess::read_all_stdout(std::chrono::milliseconds timeout) { return drain(m_out, m_out_buffer, timeout); }
std::string ChildProcess::read_all_stderr(std::chrono::milliseconds timeout) { return drain(m_err, m_err_buffer, timeout); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    // A process can be reaped only once, so later calls answer from the stored status.
    if (m_status) return m_status;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(m_pid, &st, WNOHANG);
        if (r == m_pid) {
            // Exit code 3 gives 3, death by SIGKILL gives -9, so the sign tells the two apart.
            m_status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
            return m_status;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

LauncherRun run_launcher(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    std::vector<std::string> argv = {built_program("torvane-launcher")};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess p(argv);
    LauncherRun run;
    // Output is drained before the wait, because a program blocked on a full pipe cannot exit.
    run.out = p.read_all_stdout(timeout);
    run.err = p.read_all_stderr(std::chrono::seconds(10));
    run.status = p.wait(std::chrono::seconds(10));
    return run;
}

std::string built_program(const std::string& name) { return std::string(TORVANE_BUILD_DIR) + "/" + name; }

StdioLauncher::StdioLauncher(const std::string& program) : m_process({program}) {}

void StdioLauncher::send(const Json& message) { m_process.write_line(dump_compact(message)); }

std::optional<Json> StdioLauncher::read_one(std::chrono::milliseconds timeout) {
    auto line = m_process.read_line(timeout);
    if (!line) return std::nullopt;
    auto parsed = parse_json(*line);
    // Anything but JSON on standard output fails the test instead of being skipped.
    if (!parsed) throw std::runtime_error("not a JSON line: " + *line);
    m_lines.push_back(*parsed);
    return *parsed;
}

Json StdioLauncher::wait_for(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds timeout) {
    // The first matching line not returned by an earlier wait_for, also among lines already read
    // (an event may arrive before the answer a test waited for first).
    m_consumed.resize(m_lines.size(), false);
    for (size_t i = 0; i < m_lines.size(); ++i) {
        if (!m_consumed[i] && pred(m_lines[i])) {
            m_consumed[i] = true;
            return m_lines[i];
        }
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto line = read_one(left);
        if (!line) break;
        // Gives the line just read its own flag, so back() belongs to it. Lines that do not match
        // stay unconsumed for a later wait_for.
        m_consumed.resize(m_lines.size(), false);
        if (pred(*line)) {
            m_consumed.back() = true;
            return *line;
        }
    }
    throw std::runtime_error("timed out waiting for a line from the launcher");
}

// Does not touch m_consumed, so lines read here, the answer included, can still be returned by
// wait_for.
Json StdioLauncher::call(const std::string& cmd, const Json& args, std::chrono::milliseconds timeout) {
    int id = m_next_id++;
    Json msg = Json::object();
    msg["id"] = id;
    msg["cmd"] = cmd;
    msg["args"] = args;
    send(msg);
    // Answers may arrive out of order: look through every line, not just the unchecked ones.
    for (const Json& l : m_lines) {
        if (l.contains("id") && l["id"] == id) return l;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto line = read_one(left);
        if (!line) break;
        if (line->contains("id") && (*line)["id"] == id) return *line;
    }
    throw std::runtime_error("timed out waiting for the answer to " + cmd);
}

// Looks only at lines already read and does not wait for new ones; returns the payloads, not the
// whole messages.
std::vector<Json> StdioLauncher::events(const std::string& name) const {
    std::vector<Json> out;
    for (const Json& l : m_lines) {
        if (l.contains("event") && l["event"] == name) out.push_back(l["payload"]);
    }
    return out;
}

}  // namespace torvane::fakes
