#include "core/process_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/files.h"

namespace torvane {

struct ProcessOutput::State {
    fs::path path;
    uint64_t bound = 0;
    int read_fd = -1;
    int write_fd = -1;  // the launcher's copy, until close_child_fd
    std::mutex mutex;
    std::condition_variable drained_cv;
    bool drained = false;  // GUARDED_BY(mutex)

    ~State() {
        if (read_fd >= 0) ::close(read_fd);
        if (write_fd >= 0) ::close(write_fd);
    }
};

namespace {

constexpr const char* DROPPED_LINE = "[… début de la sortie retiré : le fichier dépassait sa taille …]\n";

// "launcher-2026-12-18-061502"
std::string stamp_now() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    char text[40];
    std::strftime(text, sizeof text, "launcher-%Y-%m-%d-%H%M%S", &parts);
    return text;
}

bool is_kept_name(const std::string& name) { return name.starts_with("launcher-") && name.ends_with(".log"); }

// Drops the oldest kept files (by modification time, then name) until `keep` remain.
void remove_oldest(const fs::path& dir, size_t keep) {
    std::vector<std::pair<fs::file_time_type, fs::path>> files;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec) || !is_kept_name(it->path().filename().string())) continue;
        files.emplace_back(it->last_write_time(ec), it->path());
    }
    if (files.size() <= keep) return;
    std::sort(files.begin(), files.end());
    for (size_t i = 0; i + keep < files.size(); ++i) fs::remove(files[i].second, ec);
}

// Writes all of `data` unless the disk refuses; the output is a convenience, its loss is silent.
void write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

int open_append(const fs::path& path) { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW); }

// Keeps the last `keep` bytes of the file behind DROPPED_LINE; returns the descriptor to go on with.
int drop_older_part(const fs::path& path, int fd, uint64_t keep) {
    std::string tail = DROPPED_LINE + read_file_tail(path, keep);
    if (!write_file_atomic(path, tail)) return fd;  // keep appending; the next chunk tries again
    int reopened = open_append(path);
    if (reopened < 0) return fd;
    ::close(fd);
    return reopened;
}

void read_until_closed(std::shared_ptr<ProcessOutput::State> state, int file_fd) {
    std::vector<char> buffer(64 * 1024);
    struct stat st{};
    uint64_t size = ::fstat(file_fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    while (true) {
        ssize_t n = ::read(state->read_fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (size + static_cast<uint64_t>(n) > state->bound) {
            // The newer half stays, less what comes in now, so the file stays within its bound.
            const uint64_t room = state->bound - std::min<uint64_t>(state->bound, n + std::strlen(DROPPED_LINE));
            file_fd = drop_older_part(state->path, file_fd, std::min(state->bound / 2, room));
            size = ::fstat(file_fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
        }
        write_all(file_fd, buffer.data(), static_cast<size_t>(n));
        size += static_cast<uint64_t>(n);
    }
    ::close(file_fd);
    std::lock_guard lock(state->mutex);
    state->drained = true;
    state->drained_cv.notify_all();
}

}  // namespace

Result<ProcessOutput> ProcessOutput::create(const fs::path& logs_dir, uint64_t bound) {
    TRY_VOID(make_directories(logs_dir));
    remove_oldest(logs_dir, OUTPUT_FILES_KEPT - 1);
    auto state = std::make_shared<State>();
    state->bound = std::max<uint64_t>(bound, 2);
    const std::string stamp = stamp_now();
    int file_fd = -1;
    for (int n = 1; file_fd < 0; ++n) {
        state->path = logs_dir / (stamp + (n == 1 ? "" : "-" + std::to_string(n)) + ".log");
        file_fd = ::open(state->path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (file_fd < 0 && (errno != EEXIST || n >= 100)) {
            return Error::from_errno("create", state->path.string(), errno);
        }
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        int err = errno;
        ::close(file_fd);
        return Error::from_errno("pipe for", state->path.string(), err);
    }
    state->read_fd = fds[0];
    state->write_fd = fds[1];
    try {
        std::thread(read_until_closed, state, file_fd).detach();
    } catch (const std::system_error& ex) {
        ::close(file_fd);
        return Error("output of " + state->path.string() + ": " + ex.what());
    }
    return ProcessOutput(std::move(state));
}

ProcessOutput::~ProcessOutput() {
    if (m_state) close_child_fd();
}

int ProcessOutput::child_fd() const { return m_state->write_fd; }

void ProcessOutput::close_child_fd() {
    if (m_state->write_fd >= 0) ::close(m_state->write_fd);
    m_state->write_fd = -1;
}

bool ProcessOutput::wait_drained(std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_state->mutex);
    return m_state->drained_cv.wait_for(lock, limit, [&] { return m_state->drained; });
}

const fs::path& ProcessOutput::path() const { return m_state->path; }

Result<StartedProcess> spawn_with_output(const std::string& program, const std::vector<std::string>& args,
                                         SpawnOptions options, const fs::path& logs_dir) {
    std::shared_ptr<ProcessOutput> output;
    if (auto created = ProcessOutput::create(logs_dir)) output = std::make_shared<ProcessOutput>(std::move(*created));
    if (output) options.output_fd = output->child_fd();
    auto process = spawn_process(program, args, options);
    if (output) output->close_child_fd();
    if (!process) {
        if (output) {
            std::error_code ec;
            fs::remove(output->path(), ec);
        }
        return std::move(process).error();
    }
    return StartedProcess{std::move(*process), std::move(output)};
}

std::string read_file_tail(const fs::path& path, uint64_t max_bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    in.seekg(0, std::ios::end);
    const auto size = static_cast<uint64_t>(std::max<std::streamoff>(in.tellg(), 0));
    const uint64_t from = size > max_bytes ? size - max_bytes : 0;
    in.seekg(static_cast<std::streamoff>(from));
    std::string text(size - from, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    if (from > 0) {
        // Start at a line: the first, partial one is dropped.
        size_t newline = text.find('\n');
        text.erase(0, newline == std::string::npos ? text.size() : newline + 1);
    }
    return text;
}

}  // namespace torvane
