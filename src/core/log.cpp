#include "core/log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "core/files.h"

namespace torvane {

namespace {

constexpr size_t MAX_LINE_BYTES = 8 * 1024;
// Noted lines are written once this much is held, or once the oldest is this old.
constexpr size_t HELD_BYTES = 32 * 1024;
constexpr std::chrono::seconds HELD_AGE{1};


bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

// Where an address that starts at `from` ends: at white space, a quote or an angle bracket.
size_t address_end(std::string_view text, size_t from) {
    size_t end = from;
    while (end < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[end]);
        if (c <= ' ' || c == '"' || c == '\'' || c == '<' || c == '>' || c == 0x7f) break;
        ++end;
    }
    return end;
}

// How many bytes at `i` encode a character that would split, garble or disguise a line: an ASCII
// or C1 control (U+0080–U+009F), the line or paragraph separator (U+2028, U+2029: a line break to
// some viewers), a bidirectional embedding or override (U+202A–U+202E) or isolate (U+2066–U+2069).
// 0 for anything else.
size_t unprintable_at(std::string_view text, size_t i) {
    const auto byte = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    const unsigned char u = byte(0);
    if (u < 0x20 || u == 0x7f) return 1;
    if (u == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F) return 2;
    if (u == 0xE2 && byte(1) == 0x80 && byte(2) >= 0xA8 && byte(2) <= 0xAE) return 3;
    if (u == 0xE2 && byte(1) == 0x81 && byte(2) >= 0xA6 && byte(2) <= 0xA9) return 3;
    return 0;
}

void append_printable(std::string& out, std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        if (size_t n = unprintable_at(text, i)) {
            out += ' ';
            i += n;
        } else {
            out += text[i++];
        }
    }
}

// At most `limit` bytes, the cut (before a UTF-8 continuation byte) marked with "…".
void truncate_utf8(std::string& text, size_t limit) {
    if (text.size() <= limit) return;
    size_t cut = limit - std::string_view("…").size();
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "…";
}

}  // namespace

std::string utc_now_text() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    gmtime_r(&now.tv_sec, &parts);
    char text[40];
    size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::snprintf(text + n, sizeof text - n, ".%03ldZ", now.tv_nsec / 1000000);
    return text;
}

class Log::File {
public:
    File(fs::path path, int fd, uint64_t rotate_bytes)
        : m_path(std::move(path)), m_fd(fd), m_rotate_bytes(rotate_bytes), m_owner(current_pid()) {
        OpenFiles::get().add(this);
    }
    ~File() {
        OpenFiles::get().remove(this);
        {
            std::lock_guard lock(m_mutex);
            m_closing = true;
        }
        m_held_changed.notify_all();
        // A forked child has a copy of the thread object but not the thread.
        if (m_timer.joinable()) {
            if (::getpid() == m_owner) {
                m_timer.join();
            } else {
                m_timer.detach();
            }
        }
        flush();
        ::close(m_fd);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // The open logs, so that the lines they hold are written when the process exits.
    class OpenFiles {
    public:
        static OpenFiles& get() {
            static auto* files = [] {
                auto* created = new OpenFiles();
                std::atexit([] { OpenFiles::get().flush_all(); });
                return created;
            }();
            return *files;
        }
        void add(File* file) {
            std::lock_guard lock(m_mutex);
            m_files.insert(file);
        }
        void remove(File* file) {
            std::lock_guard lock(m_mutex);
            m_files.erase(file);
        }
        void flush_all() {
            std::lock_guard lock(m_mutex);
            for (File* file : m_files) file->flush();
        }

    private:
        std::mutex m_mutex;
        std::set<File*> m_files;
    };

    // The log's file, owner-only whatever mode it was found with; -1 when it cannot be written.
    // Only a regular file at the path itself is written: a link in its place (to another file of
    // the player) or anything else there turns the log off. O_NONBLOCK: a FIFO fails at once
    // instead of waiting for a reader.
    static int open_file(const fs::path& path) {
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW,
                        0600);
        if (fd < 0) return -1;
        struct stat st{};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
            ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Writes `line` after the held ones, or holds it with them when `hold` (see Log::note).
    void append(const std::string& line, bool hold) {
        std::lock_guard lock(m_mutex);
        const auto now = std::chrono::steady_clock::now();
        const bool first_held = m_held.empty();
        if (first_held) m_held_since = now;
        m_held += line;
        if (hold && m_held.size() < HELD_BYTES && now - m_held_since < HELD_AGE) {
            if (first_held) start_timer();
            return;
        }
        write_held();
    }

    void flush() {
        std::lock_guard lock(m_mutex);
        // A child forked with lines held leaves them to its parent.
        if (!m_held.empty() && ::getpid() == m_owner) write_held();
    }

private:
    // Held lines wait at most HELD_AGE whatever the rest of the program does (a transfer that
    // goes on for minutes notes nothing meanwhile): a thread of the log's own writes them then. It
    // is started with the first held line and sleeps while none is held. REQUIRES: m_mutex held.
    void start_timer() {
        if (m_timer.joinable()) {
            m_held_changed.notify_all();
        } else if (::getpid() == m_owner) {
            m_timer = std::thread([this] { write_held_in_time(); });
        }
    }

    void write_held_in_time() {
        std::unique_lock lock(m_mutex);
        while (!m_closing) {
            if (m_held.empty()) {
                m_held_changed.wait(lock);
            } else if (std::chrono::steady_clock::now() - m_held_since >= HELD_AGE) {
                write_held();
            } else {
                m_held_changed.wait_until(lock, m_held_since + HELD_AGE);
            }
        }
    }

    // One write() for every held line. REQUIRES: m_mutex held.
    void write_held() {
        std::string lines = std::move(m_held);
        m_held.clear();
        if (!follow_rotation(lines.size())) return;
        ssize_t n;
        do {
            n = ::write(m_fd, lines.data(), lines.size());
        } while (n < 0 && errno == EINTR);
    }

    // Rotates when `incoming` bytes would take the file past the rotation size. Whether the line
    // may be written: not while a file that could not be rotated (its folder not writable, say)
    // is past twice that size, so such a log stops growing until a rotation succeeds.
    // REQUIRES: m_mutex held.
    bool follow_rotation(size_t incoming) {
        struct stat ours{};
        if (::fstat(m_fd, &ours) != 0) return true;
        if (!same_file_at_path(ours)) {
            // Another process rotated (or the player removed the file): write to the current one.
            reopen();
            if (::fstat(m_fd, &ours) != 0) return true;
        }
        if (!S_ISREG(ours.st_mode) || ours.st_size == 0 ||
            static_cast<uint64_t>(ours.st_size) + incoming <= m_rotate_bytes) {
            return true;
        }
        // The lock is on the file being rotated, so processes that all hold it rotate it once.
        bool rotated = true;  // by another process, when the path names another file now
        ::flock(m_fd, LOCK_EX);
        if (::fstat(m_fd, &ours) == 0 && same_file_at_path(ours)) {
            for (int i = LOG_OLD_FILES - 1; i >= 1; --i) {
                ::rename(numbered(i).c_str(), numbered(i + 1).c_str());
            }
            rotated = ::rename(m_path.c_str(), numbered(1).c_str()) == 0;
        }
        ::flock(m_fd, LOCK_UN);
        if (rotated) {
            reopen();
            return true;
        }
        return static_cast<uint64_t>(ours.st_size) + incoming <= 2 * m_rotate_bytes;
    }

    bool same_file_at_path(const struct stat& ours) const {
        struct stat at_path{};
        return ::stat(m_path.c_str(), &at_path) == 0 && at_path.st_dev == ours.st_dev && at_path.st_ino == ours.st_ino;
    }

    // Keeps the old descriptor when the path cannot be opened: lines still land somewhere.
    void reopen() {
        int fd = open_file(m_path);
        if (fd < 0) return;
        ::close(m_fd);
        m_fd = fd;
    }

    std::string numbered(int n) const { return m_path.string() + "." + std::to_string(n); }

    const fs::path m_path;
    std::mutex m_mutex;
    int m_fd;  // GUARDED_BY(m_mutex)
    const uint64_t m_rotate_bytes;
    const pid_t m_owner;
    std::string m_held;  // GUARDED_BY(m_mutex): whole lines, not yet written
    std::chrono::steady_clock::time_point m_held_since;  // GUARDED_BY(m_mutex): when the first was held
    std::condition_variable m_held_changed;  // a first line held, or the file closing
    bool m_closing = false;                  // GUARDED_BY(m_mutex)
    std::thread m_timer;                     // writes held lines once the oldest is HELD_AGE old
};

Log Log::open(const fs::path& dir, uint64_t rotate_bytes) {
    if (dir.empty()) return Log();
    std::error_code ec;
    fs::create_directories(dir, ec);
    const fs::path path = dir / LOG_FILE_NAME;
    int fd = File::open_file(path);
    if (fd < 0) return Log();
    return Log(std::make_shared<File>(path, fd, rotate_bytes));
}

namespace {

// "<UTC time> <pid> <text>\n", as Log::write describes.
std::string log_line(std::string_view text) {
    std::string line = utc_now_text() + " " + std::to_string(current_pid()) + " ";
    append_printable(line, scrub_addresses(text));
    truncate_utf8(line, MAX_LINE_BYTES);
    line += '\n';
    return line;
}

}  // namespace

void Log::write(std::string_view text) const {
    if (!m_file) return;
    m_file->append(log_line(text), false);
}

void Log::note(std::string_view text) const {
    if (!m_file) return;
    m_file->append(log_line(text), true);
}

void Log::flush() const {
    if (m_file) m_file->flush();
}

void Log::error(std::string_view what, const Error& error) const {
    if (!m_file) return;
    write(std::string(what) + ": " + error.chain_for_log());
}

fs::path log_dir(const Platform& platform) {
    const char* home = std::getenv("HOME");
    const bool has_home = home != nullptr && *home != '\0';
    if (platform.log_dir == Platform::LogDir::XdgStateHome) {
        const char* state = std::getenv("XDG_STATE_HOME");
        if (state != nullptr && *state == '/') return fs::path(state) / "TorvaneLauncher";
        if (has_home) return fs::path(home) / ".local" / "state" / "TorvaneLauncher";
    } else if (has_home) {
        return fs::path(home) / "Library" / "Logs" / "TorvaneLauncher";
    }
    return {};
}

Log start_log(std::string_view program, std::string_view version) {
    const Platform platform = Platform::host();
    Log log = Log::open(log_dir(platform));
    std::string line = "start " + std::string(program) + " " + std::string(version) + " (" + platform.os_name + " " +
                       platform.java_arch;
    utsname system{};
    if (::uname(&system) == 0) {
        line += std::string(", ") + system.sysname + " " + system.release + " " + system.machine;
    }
    log.write(line + ")");
    return log;
}

std::string scrub_addresses(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;  // text before this index is in `out`
    size_t search = 0;
    while (true) {
        const size_t marker = text.find("://", search);
        if (marker == std::string_view::npos) break;
        size_t start = marker;
        while (start > copied && is_scheme_char(text[start - 1])) --start;
        const size_t authority = marker + 3;
        const size_t end = address_end(text, authority);
        if (start == marker) {  // no scheme before "://": not an address
            search = authority;
            continue;
        }
        std::string_view address = text.substr(authority, end - authority);
        size_t host_end = address.find_first_of("/?#");
        if (host_end == std::string_view::npos) host_end = address.size();
        size_t host = address.substr(0, host_end).rfind('@');
        host = host == std::string_view::npos ? 0 : host + 1;
        size_t rest_end = address.find_first_of("?#", host_end);
        std::string_view kept_tail;
        if (rest_end != std::string_view::npos) {
            // An address in parentheses keeps its closing one (and what follows it up to the space).
            if (start > 0 && text[start - 1] == '(') {
                size_t close = address.rfind(')');
                if (close != std::string_view::npos && close > rest_end) kept_tail = address.substr(close);
            }
        } else {
            rest_end = address.size();
        }
        out.append(text.substr(copied, authority - copied));
        out.append(address.substr(host, rest_end - host));
        out.append(kept_tail);
        copied = end;
        search = end;
    }
    out.append(text.substr(copied));
    return out;
}

std::string transfer_line(std::string_view method, std::string_view url, long status, uint64_t bytes, uint64_t ms,
                          const Error* error) {
    std::string line = "http " + std::string(method) + " " + std::string(url) + " " + std::to_string(status) + " " +
                       std::to_string(bytes) + " B " + std::to_string(ms) + " ms";
    if (error != nullptr) line += ": " + error->chain_for_log();
    return line;
}

uint64_t milliseconds_since(std::chrono::steady_clock::time_point start) {
    auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace torvane
