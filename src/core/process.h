#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/paths.h"

namespace torvane {

// How a program ended.
struct ExitStatus {
    std::optional<int> code;  // set when it exited normally
    int signal = 0;           // the signal that ended it, else 0

    bool success() const { return code && *code == 0; }
};

struct SpawnOptions {
    // Working directory of the new process; empty keeps the launcher's.
    fs::path cwd;
    // Standard input, output and error on /dev/null instead of the launcher's (probes whose
    // output nobody reads).
    bool quiet = false;
    // When set (not -1): the child's standard output and error both go to this descriptor and its
    // standard input reads /dev/null (a game or app whose output is kept, ProcessOutput).
    int output_fd = -1;
};

// A started child process. The owner waits for it; destroying the object neither kills nor
// waits (an un-waited child stays a zombie until the launcher exits). Move-only.
class Process {
public:
    Process(Process&& other) noexcept : m_pid(other.m_pid), m_waited(other.m_waited) { other.m_waited = true; }
    Process& operator=(Process&&) = delete;
    Process(const Process&) = delete;
    ~Process() = default;

    pid_t pid() const { return m_pid; }

    // Blocks the calling thread until the process ends and reaps it. Call once, from one thread
    // (an exit watcher).
    Result<ExitStatus> wait();
    bool waited() const { return m_waited; }

private:
    friend Result<Process> spawn_process(const std::string&, const std::vector<std::string>&, const SpawnOptions&);
    explicit Process(pid_t pid) : m_pid(pid) {}
    pid_t m_pid;
    bool m_waited = false;
};

// Starts `program` with `args` (argv[0] is the program itself), without a shell: every argument
// reaches the program as it is. A program name without "/" is searched in PATH; a relative
// path is taken from the launcher's working directory, whatever `cwd` says. The environment
// is inherited; so are the standard streams unless `quiet`; no other descriptor is passed on.
// On failure (missing or non-executable program, bad working directory) the error's message
// is the system's description alone, e.g. "No such file or directory (os error 2)"; callers
// add their own context.
Result<Process> spawn_process(const std::string& program, const std::vector<std::string>& args,
                              const SpawnOptions& options = {});

// Runs `program` quietly and waits for it: its exit status, or the failure to start it.
Result<ExitStatus> run_quietly(const std::string& program, const std::vector<std::string>& args);

}  // namespace torvane
