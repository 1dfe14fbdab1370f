/*
 * Starts child processes through posix_spawn and collects how they ended. spawn_process resolves
 * the program, records in a SpawnSetup what the child does with its descriptors, directory and
 * signals, and returns a Process holding the pid. Process::wait then reaps that child once and
 * splits the raw status into an exit code or a signal. run_quietly chains the two.
 */
#include "core/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace torvane {
namespace {

// Takes the number as an argument because posix_spawn returns its error instead of setting errno.
// On Linux, 2 gives "No such file or directory (os error 2)".
Error system_error(int error_number) {
    return Error(std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")");
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    // A copy would destroy the same spawn objects twice.
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Result<Process> spawn_process(const std::string& program, const std::vector<std::string>& args,
                              const SpawnOptions& options) {
    // A name without a slash is looked up in PATH by posix_spawnp; one with a slash is a path.
    const bool search_path = program.find('/') == std::string::npos;
    std::string resolved = program;
    if (!search_path && !program.starts_with('/')) {
        // The child changes directory before exec; resolve against ours first.
        std::error_code ec;
        resolved = fs::absolute(program, ec).string();
        if (ec) return system_error(ec.value());
    }

    SpawnSetup setup;
    // The child runs these actions in the order they are added. quiet wins over output_fd, and
    // with neither the child keeps this process's standard streams.
    if (options.quiet) {
        posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    } else if (options.output_fd >= 0) {
        posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
        // The copies to 1 and 2 must come before descriptors from 3 up are closed, since output_fd
        // is usually one of those.
        posix_spawn_file_actions_adddup2(&setup.actions, options.output_fd, 1);
        posix_spawn_file_actions_adddup2(&setup.actions, options.output_fd, 2);
    }
#if defined(__GLIBC__)
    // Sockets and files the launcher holds open are none of the child's business.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif
    if (!options.cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd.c_str());
    }
    // A clean signal state: nothing blocked, SIGPIPE back to its default even if this process
    // ignores it.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    // The mask and the defaults set above take effect only with these flags.
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    // Two extra slots: the program name in front and the null pointer that ends the list.
    argv.reserve(args.size() + 2);
    // argv[0] is the name as the caller wrote it, not the resolved path.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int err = search_path ? posix_spawnp(&pid, resolved.c_str(), &setup.actions, &setup.attr, argv.data(), environ)
                          : posix_spawn(&pid, resolved.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (err != 0) return system_error(err);
    return Process(pid);
}

Result<ExitStatus> Process::wait() {
    // Once reaped, the pid may be given to another process, so a second wait is refused before it
    // reaches waitpid.
    if (m_waited) return Error("wait for process " + std::to_string(m_pid) + ": already waited for");
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0) {
        // A signal handled meanwhile interrupts waitpid without the child having ended, so the
        // wait starts again.
        if (errno == EINTR) continue;
        return Error::from_errno("wait for process", std::to_string(m_pid), errno);
    }
    m_waited = true;
    ExitStatus out;
    if (WIFEXITED(status)) {
        out.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        out.signal = WTERMSIG(status);
    }
    return out;
}

// An Error means the program could not be started or waited for. A non-zero exit code is still a
// successful Result, so callers must look at the ExitStatus.
Result<ExitStatus> run_quietly(const std::string& program, const std::vector<std::string>& args) {
    Process process = TRY(spawn_process(program, args, SpawnOptions{{}, true}));
    return process.wait();
}

}  // namespace torvane
