#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace torvane::fakes {

// A fresh directory under the system's temporary directory, removed on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// Sets environment variables for its lifetime and restores the previous values afterwards.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ScopedEnv& set(const std::string& name, const std::string& value);
    ScopedEnv& unset(const std::string& name);

private:
    void remember(const std::string& name);
    std::map<std::string, std::optional<std::string>> m_saved;
};

// A throw-away home: HOME, XDG_DATA_HOME and XDG_STATE_HOME point into a temporary directory, so
// the data root is <tmp>/data/TorvaneLauncher and the support log <tmp>/state/TorvaneLauncher, and
// every service override points at `base_url` (refused_url() when none is given). Requests the
// launcher tries again wait TORVANE_RETRY_BASE_MS = 10 ms first, unless the variable is set.
class IsolatedHome {
public:
    explicit IsolatedHome(const std::string& base_url = "");
    std::filesystem::path data_root() const { return m_dir.path() / "data" / "TorvaneLauncher"; }
    std::filesystem::path log_file() const { return m_dir.path() / "state" / "TorvaneLauncher" / "launcher.log"; }
    const std::filesystem::path& dir() const { return m_dir.path(); }
    ScopedEnv& env() { return m_env; }

private:
    TempDir m_dir;
    ScopedEnv m_env;
};

// "http://127.0.0.1:PORT" where nothing answers: a port this process keeps bound, never listening,
// for its whole life. A connection to it is refused at once, and no server can take the port.
const std::string& refused_url();

// Holds the advisory lock on "<root>/.lock" (created with its directories) as another launcher
// process would, until release() or destruction. Never passed on to started programs.
class DataRootLockHolder {
public:
    explicit DataRootLockHolder(const std::filesystem::path& root);
    ~DataRootLockHolder() { release(); }
    DataRootLockHolder(const DataRootLockHolder&) = delete;
    DataRootLockHolder& operator=(const DataRootLockHolder&) = delete;
    void release();

private:
    int m_fd = -1;
};

// Every endpoint variable of the launcher.
const char* const* endpoint_variables();

// Whether the long trials were asked for (TORVANE_LONG_TESTS=1, ./dev test --long).
bool long_tests();

std::string read_text(const std::filesystem::path& path);
// True when a temporary download or write (core/files.h's temp names) lies anywhere under `dir`.
bool has_temp_files(const std::filesystem::path& dir);
void write_text(const std::filesystem::path& path, const std::string& text);

// The id of a process that has ended (a child started and reaped for the purpose).
int dead_pid();
// A temporary name of the launcher's form for `final_path`, as process `pid` would write it.
std::filesystem::path temp_of_process(const std::filesystem::path& final_path, int pid);

// Plants, under the data root `root`, a temporary of process `pid` at each kind of place the
// launcher writes one: the streamed runtime archive, the unpacked runtime (a directory), the
// settings and sign-in records, natives, the server list, pack files in and outside mods/, an
// app download and an unpacked app (a directory). Returns the planted temporaries.
std::vector<std::filesystem::path> plant_temporaries(const std::filesystem::path& root, int pid);

// Caps the size of any file this process writes at `bytes` (RLIMIT_FSIZE, with SIGXFSZ ignored
// so that a write past it fails with EFBIG instead of ending the process), for its lifetime.
// Write the test's own inputs before. Not for tests that run other threads writing files.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(unsigned long long bytes);
    ~ScopedFileSizeLimit();
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

private:
    unsigned long long m_soft = 0;
    void (*m_handler)(int) = nullptr;
};

}  // namespace torvane::fakes
