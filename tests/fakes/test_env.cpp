/*
 * Gives tests surroundings of their own: temporary directories, environment variables, a local
 * address that refuses connections, a held lock, leftover files and a file size limit. The guard
 * classes make their change in the constructor and undo it in the destructor, so scope decides how
 * long it lasts. IsolatedHome joins a TempDir and a ScopedEnv, and falls back on refused_url()
 * when it gets no server. Variables and the size limit belong to the whole process, and programs
 * started while a guard lives inherit them.
 */
#include "fakes/test_env.h"

#include "core/files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace torvane::fakes {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "torvane-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's in place, so it needs a writable buffer, and
    // m_path is taken only afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only directories behind; make them writable before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Kept apart from ec, which the loop tests: one entry that cannot be changed must not end
        // the walk.
        std::error_code pec;
        // Permissions follow links, so a link to a directory is skipped, or a directory outside
        // the tree would be changed. A directory is visited before the walk enters it, so the
        // added rights come in time to open it.
        if (it->is_directory(pec) && !it->is_symlink(pec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, pec);
        }
    }
    std::filesystem::remove_all(m_path, ec);
}

ScopedEnv::~ScopedEnv() {
    for (const auto& [name, value] : m_saved) {
        // An empty optional means the variable did not exist: it is removed, not set to an empty
        // string.
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
}

void ScopedEnv::remember(const std::string& name) {
    // Only the first change records the old value. With A=0 outside, setting A to 1 and then to 2
    // still restores 0.
    if (m_saved.contains(name)) return;
    const char* old = std::getenv(name.c_str());
    m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
    return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
    remember(name);
    unsetenv(name.c_str());
    return *this;
}

const std::string& refused_url() {
    static const std::string url = [] {
        // Bound but never listening: the kernel answers a connection with a reset. The socket
        // stays open (never closed) so the port is not handed to anyone else meanwhile.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port in the zeroed address is 0, which lets the kernel pick a free one; getsockname
        // then reads back which.
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("could not reserve a local port");
        }
        return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    }();
    return url;
}

const char* const* endpoint_variables() {
    static const char* const names[] = {"TORVANE_CONTENT_URL",     "TORVANE_MOJANG_META_URL", "TORVANE_ASSETS_URL",
                                        "TORVANE_FABRIC_META_URL", "TORVANE_FABRIC_MAVEN_URL", "TORVANE_ADOPTIUM_URL",
                                        "TORVANE_MS_LOGIN_URL",    "TORVANE_XBL_URL",         "TORVANE_XSTS_URL",
                                        "TORVANE_MC_SERVICES_URL", nullptr};
    return names;
}

IsolatedHome::IsolatedHome(const std::string& base_url) {
    // m_dir is declared before m_env, so the variables are restored first and the directory they
    // point into is removed after.
    m_env.set("HOME", m_dir.path().string());
    m_env.set("XDG_DATA_HOME", (m_dir.path() / "data").string());
    m_env.set("XDG_STATE_HOME", (m_dir.path() / "state").string());
    // A request tried again waits milliseconds, not seconds.
    if (std::getenv("TORVANE_RETRY_BASE_MS") == nullptr) m_env.set("TORVANE_RETRY_BASE_MS", "10");
    for (const char* const* name = endpoint_variables(); *name != nullptr; ++name) {
        if (base_url.empty()) {
            // Nothing may reach the real services from a test.
            m_env.set(*name, refused_url());
        } else {
            m_env.set(*name, base_url);
        }
    }
}

DataRootLockHolder::DataRootLockHolder(const std::filesystem::path& root) {
    std::filesystem::create_directories(root);
    m_fd = ::open((root / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // An flock lock belongs to this one opening of the file, so another open of it conflicts even
    // within this process. LOCK_NB makes a lock already held an immediate error instead of a wait.
    if (m_fd < 0 || ::flock(m_fd, LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("cannot lock " + root.string());
}

void DataRootLockHolder::release() {
    if (m_fd >= 0) ::close(m_fd);
    // Makes a second release(), or the destructor after one, do nothing instead of closing a
    // number that may since belong to another file.
    m_fd = -1;
}

bool has_temp_files(const std::filesystem::path& dir) {
    std::error_code ec;
    // A directory that is missing or cannot be opened sets ec, skips the loop and counts as having
    // no temporaries.
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (is_temp_name(it->path().filename().string())) return true;
    }
    return false;
}

bool long_tests() {
    const char* value = std::getenv("TORVANE_LONG_TESTS");
    return value != nullptr && std::string(value) == "1";
}

std::string read_text(const std::filesystem::path& path) {
    // A file that cannot be opened reads as an empty string, without an error.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

int dead_pid() {
    const pid_t pid = ::fork();
    // _exit skips the exit handlers and the flushing of output buffers the child copied from the
    // test.
    if (pid == 0) ::_exit(0);
    if (pid < 0) throw std::runtime_error("fork failed");
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

std::filesystem::path temp_of_process(const std::filesystem::path& final_path, int pid) {
    // For "root/auth.json" and pid 42 this gives "root/.auth.json.torvane-part-42-0123456789ab":
    // the same directory as the final file, hidden by the leading dot.
    return final_path.parent_path() /
           ("." + final_path.filename().string() + ".torvane-part-" + std::to_string(pid) + "-0123456789ab");
}

std::vector<std::filesystem::path> plant_temporaries(const std::filesystem::path& root, int pid) {
    std::vector<std::filesystem::path> planted;
    for (const char* file : {"java-runtime.tar.gz", "auth.json", "config.json", "game/natives/liblwjgl.so",
                             "game/servers.dat", "game/mods/a.jar", "game/config/options.txt", "apps/quillo"}) {
        planted.push_back(temp_of_process(root / file, pid));
        write_text(planted.back(), "half");
    }
    for (const char* dir : {"runtime", "apps/quillo.beta"}) {
        planted.push_back(temp_of_process(root / dir, pid));
        // Here the temporary is the directory itself; write_text creates it along with bin, and
        // the returned list names the directory, not the file inside.
        write_text(planted.back() / "bin/java", "half");
    }
    return planted;
}

ScopedFileSizeLimit::ScopedFileSizeLimit(unsigned long long bytes) {
    // Ignored before the limit drops, so no write can meet the new limit while the signal still
    // ends the process.
    m_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    m_soft = limit.rlim_cur;
    // Only the soft limit is lowered: an unprivileged process could not raise the hard one again.
    limit.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit failed");
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = m_soft;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, m_handler);
}

}  // namespace torvane::fakes
