/*
 * Writes files and whole directories under hidden temporary names and renames them to their final
 * path once complete. Each temporary's name carries its writer's pid, and its path sits in a
 * process-wide set while in use; remove_stale_temps consults both to tell leftovers from work in
 * progress. Callers create, fill, then commit, and an object destroyed before its commit deletes
 * its temporary. Errno is saved before any cleanup call can change it.
 */
#include "core/files.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>

namespace torvane {
namespace {

constexpr std::string_view TEMP_MARK = ".torvane-part-";

std::string random_suffix() {
    static std::atomic<uint64_t> counter{0};
    thread_local std::mt19937_64 rng{std::random_device{}()};
    uint64_t v = rng() ^ (counter.fetch_add(1) << 48);
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 12; ++i) {
        s += hex[v & 0xf];
        v >>= 4;
    }
    return s;
}

// The temporaries this process is writing now (TempFile, StagingDir): a sweep in this process
// leaves them alone. A path is entered before it is created and leaves once renamed or removed.
class InUse {
public:
    static InUse& get() {
        // Never deleted, so temporaries dropped while the process exits still find the set and its
        // mutex.
        static auto* in_use = new InUse();
        return *in_use;
    }
    void add(const fs::path& p) {
        std::lock_guard lock(m_mutex);
        m_paths.insert(p.string());
    }
    void remove(const fs::path& p) {
        std::lock_guard lock(m_mutex);
        m_paths.erase(p.string());
    }
    bool contains(const fs::path& p) {
        std::lock_guard lock(m_mutex);
        return m_paths.contains(p.string());
    }

private:
    std::mutex m_mutex;
    // Compared as text: a sweep recognises an entry only when it reaches the file through the same
    // spelling of the path.
    std::set<std::string> m_paths;
};

// Must equal the number of digits random_suffix writes, or the sweep no longer recognises this
// program's own names.
constexpr size_t RANDOM_DIGITS = 12;

bool is_random_part(std::string_view text) {
    return text.size() == RANDOM_DIGITS &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// What follows the mark in a temporary's name: "<pid>-<random>" now, "<random>" in older versions.
std::optional<std::string_view> after_mark(std::string_view file_name) {
    if (!file_name.starts_with('.')) return std::nullopt;
    size_t mark = file_name.rfind(TEMP_MARK);
    // The last mark counts, since the final name may contain one itself. At least one character
    // must stand between the leading dot and the mark: ".a.torvane-part-…" has it at 2 and passes.
    if (mark == std::string_view::npos || mark < 2) return std::nullopt;
    return file_name.substr(mark + TEMP_MARK.size());
}

// The writer's pid in a name of the current form ("…torvane-part-<pid>-<random>").
std::optional<pid_t> writer_of(std::string_view file_name) {
    auto rest = after_mark(file_name);
    if (!rest) return std::nullopt;
    size_t dash = rest->find('-');
    // At most nine digits are accepted, so the sum below stays within a 32-bit pid. For
    // "412-0123456789ab" the dash is at 3 and the pid is 412.
    if (dash == 0 || dash == std::string_view::npos || dash > 9 || !is_random_part(rest->substr(dash + 1))) {
        return std::nullopt;
    }
    pid_t pid = 0;
    for (char c : rest->substr(0, dash)) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    // Zero must not reach kill, where it means the caller's whole process group.
    if (pid <= 0) return std::nullopt;
    return pid;
}

// The form older versions wrote, without a pid ("…torvane-part-<random>").
bool is_older_temp_name(std::string_view file_name) {
    auto rest = after_mark(file_name);
    return rest && is_random_part(*rest);
}

// The folders (relative to the data root) where older versions wrote temporaries: the records in
// the root, the game's server list, natives, version files, libraries, assets and mods, the
// apps. Only there can a name of the older form be theirs; elsewhere (saves, the pack's other
// folders) a name of that look may be the player's.
bool older_versions_wrote_in(const fs::path& relative_dir) {
    const std::string dir = relative_dir.generic_string();
    if (dir.empty() || dir == "." || dir == "game") return true;
    for (std::string_view tree : {"apps", "game/natives", "game/versions", "game/libraries", "game/assets", "game/mods"}) {
        // The slash check keeps the match to whole folder names: "game/mods/x" is inside the tree,
        // "game/mods-old" is not.
        if (dir == tree || (dir.starts_with(tree) && dir[tree.size()] == '/')) return true;
    }
    return false;
}

// Under our own pid the process is plainly alive, so the set decides; this also catches leftovers
// of an earlier process that had the same number. For another pid, signal 0 delivers nothing and
// only tests whether it exists.
bool writer_is_gone(const fs::path& path, pid_t pid) {
    if (pid == current_pid()) return !InUse::get().contains(path);
    // EPERM: alive, under another user.
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

std::atomic<pid_t> g_pid{0};

}  // namespace

// Caches getpid, with 0 meaning not yet known. The fork handler clears the cache in the child,
// which would otherwise mark its temporaries with the parent's pid. It is registered before the
// first store, so no filled cache can be forked without it.
int current_pid() {
    pid_t pid = g_pid.load(std::memory_order_relaxed);
    if (pid != 0) return pid;
    static std::once_flag at_fork;
    std::call_once(at_fork, [] { pthread_atfork(nullptr, nullptr, [] { g_pid.store(0, std::memory_order_relaxed); }); });
    pid = ::getpid();
    g_pid.store(pid, std::memory_order_relaxed);
    return pid;
}

// The temporary is a sibling of the final path, which keeps the rename within one directory. For
// "data/a.json" and pid 412 it is "data/.a.json.torvane-part-412-" plus the random digits.
fs::path temp_path_for(const fs::path& final_path) {
    std::string name = "." + final_path.filename().string() + std::string(TEMP_MARK) + std::to_string(current_pid()) +
                       "-" + random_suffix();
    return final_path.parent_path() / name;
}

bool is_temp_name(std::string_view file_name) {
    return writer_of(file_name).has_value() || is_older_temp_name(file_name);
}

void remove_stale_temps(const fs::path& dir, const fs::path& data_root) {
    const fs::path& root = data_root.empty() ? dir : data_root;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
    // A missing directory or a failed step ends the sweep without an error, and what was not
    // reached stays.
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const auto pid = writer_of(name);
        const bool older = !pid && is_older_temp_name(name);
        if (!pid && !older) continue;
        std::error_code type_ec;
        // is_directory follows links, so a link to a directory is excluded here and only the link
        // itself gets removed.
        const bool is_dir = it->is_directory(type_ec) && !it->is_symlink(type_ec);
        // What lies inside a temporary directory belongs to it.
        if (is_dir) it.disable_recursion_pending();
        // A pid lets the writer be checked anywhere. The older form has none, so its folder
        // decides; an entry directly in the root gives ".".
        const bool stale = pid ? writer_is_gone(it->path(), *pid)
                               : older_versions_wrote_in(it->path().parent_path().lexically_relative(root));
        if (!stale) continue;
        std::error_code rm_ec;
        if (is_dir) {
            fs::remove_all(it->path(), rm_ec);
        } else {
            fs::remove(it->path(), rm_ec);
        }
    }
}

Result<TempFile> TempFile::create(const fs::path& final_path, unsigned mode) {
    fs::path temp = temp_path_for(final_path);
    // Entered before the file exists, so a sweep on another thread cannot find it unlisted. O_EXCL
    // then refuses a name already taken instead of overwriting it.
    InUse::get().add(temp);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        int err = errno;
        InUse::get().remove(temp);
        return Error::from_errno("create", temp.string(), err);
    }
    return TempFile(fd, std::move(temp), final_path);
}

// Puts the temporary in `dir` instead of beside the final path. Both must be on the same file
// system, because commit renames and a rename cannot cross to another.
Result<TempFile> TempFile::create_in(const fs::path& dir, const fs::path& final_path, unsigned mode) {
    fs::path temp = temp_path_for(dir / final_path.filename());
    InUse::get().add(temp);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        int err = errno;
        InUse::get().remove(temp);
        return Error::from_errno("create", temp.string(), err);
    }
    return TempFile(fd, std::move(temp), final_path);
}

// A descriptor of -1 and an empty path mark the source as holding nothing, so its destructor
// neither closes nor unlinks what now belongs to this object.
TempFile::TempFile(TempFile&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)),
      m_temp(std::move(other.m_temp)),
      m_final(std::move(other.m_final)),
      m_written(other.m_written) {
    other.m_temp.clear();
}

TempFile::~TempFile() { discard(); }

Result<void> TempFile::write(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // The system may take fewer bytes than offered: if 4096 of 10000 go through, the next
        // round offers the remaining 5904.
        ssize_t n = ::write(m_fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno("write", m_final.string(), errno);
        }
        p += n;
        size -= static_cast<size_t>(n);
        m_written += static_cast<uint64_t>(n);
    }
    return ok();
}

Result<void> TempFile::close() {
    if (m_fd < 0) return ok();
    // The descriptor is given up before the result is known, so discard cannot close the number
    // again after another thread has been given it.
    if (::close(std::exchange(m_fd, -1)) != 0) {
        int err = errno;
        discard();
        return Error::from_errno("write", m_final.string(), err);
    }
    return ok();
}

Result<void> TempFile::commit(bool flush) {
    // Flushing comes before the rename, so the final name does not point at content that has yet
    // to reach the disk. It needs the descriptor still open.
    if (flush && m_fd >= 0 && ::fsync(m_fd) != 0) {
        int err = errno;
        discard();
        return Error::from_errno("flush", m_final.string(), err);
    }
    TRY_VOID(close());
    if (::rename(m_temp.c_str(), m_final.c_str()) != 0) {
        int err = errno;
        discard();
        return Error::from_errno("rename", m_final.string(), err);
    }
    InUse::get().remove(m_temp);
    // With the path empty, the destructor has nothing left to delete.
    m_temp.clear();
    return ok();
}

void TempFile::discard() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_temp.empty()) {
        ::unlink(m_temp.c_str());
        InUse::get().remove(m_temp);
        m_temp.clear();
    }
}

Result<StagingDir> StagingDir::create(const fs::path& final_path) {
    // mkdir creates a single level, so the parents must exist first.
    TRY_VOID(make_directories(final_path.parent_path()));
    fs::path temp = temp_path_for(final_path);
    InUse::get().add(temp);
    if (::mkdir(temp.c_str(), 0777) != 0) {
        int err = errno;
        InUse::get().remove(temp);
        return Error::from_errno("create directory", temp.string(), err);
    }
    return StagingDir(std::move(temp), final_path);
}

StagingDir::StagingDir(StagingDir&& other) noexcept
    : m_temp(std::exchange(other.m_temp, fs::path())), m_final(std::move(other.m_final)) {}

StagingDir::~StagingDir() {
    if (m_temp.empty()) return;
    std::error_code ec;
    fs::remove_all(m_temp, ec);
    InUse::get().remove(m_temp);
}

Result<void> StagingDir::commit() {
    // What stands at the final path is first moved aside under a temporary name of its own, so
    // that a process killed at any point leaves either it, nothing, or the new directory there.
    fs::path aside = temp_path_for(m_final);
    // Listed like any temporary, or a sweep could delete the old directory while it may still have
    // to be put back.
    InUse::get().add(aside);
    bool moved_aside = ::rename(m_final.c_str(), aside.c_str()) == 0;
    // ENOENT means nothing stood at the final path, as on a first install, and is no failure.
    if (!moved_aside && errno != ENOENT) {
        int err = errno;
        InUse::get().remove(aside);
        return Error::from_errno("rename", m_final.string(), err);
    }
    if (::rename(m_temp.c_str(), m_final.c_str()) != 0) {
        int err = errno;
        // Puts the old directory back. m_temp stays set, so the destructor removes the new one.
        if (moved_aside) (void)::rename(aside.c_str(), m_final.c_str());
        InUse::get().remove(aside);
        return Error::from_errno("rename", m_final.string(), err);
    }
    InUse::get().remove(m_temp);
    m_temp.clear();
    std::error_code ec;
    // A failure here is ignored because the new directory is already in place; once unlisted, the
    // remains count as stale for a later sweep.
    if (moved_aside) fs::remove_all(aside, ec);
    InUse::get().remove(aside);
    return ok();
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, AtomicWriteOptions options) {
    // If a later step fails, leaving the function destroys `file`, which removes the temporary and
    // leaves the target untouched.
    TempFile file = TRY(TempFile::create(path, options.mode));
    TRY_VOID(file.write(bytes.data(), bytes.size()));
    return file.commit(options.flush);
}

Result<void> read_file_blocks(const fs::path& path, const std::function<void(std::string_view)>& block) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::from_errno("read", path.string(), errno);
    // One 64 KiB buffer per thread, reused for every block: the view is valid only during the
    // callback, which must not start another read on the same thread.
    static thread_local char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return Error::from_errno("read", path.string(), err);
        }
        if (n == 0) break;
        block(std::string_view(buf, static_cast<size_t>(n)));
    }
    ::close(fd);
    return ok();
}

Result<std::string> read_file(const fs::path& path) {
    std::string out;
    // When reading fails midway, the part already gathered is dropped and only the error is
    // returned.
    TRY_VOID(read_file_blocks(path, [&](std::string_view b) { out.append(b); }));
    return out;
}

}  // namespace torvane
