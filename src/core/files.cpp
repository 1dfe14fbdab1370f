#include "core/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <random>

namespace torvane {
namespace {

constexpr std::string_view TEMP_MARK = ".torvane-part-";

std::string random_suffix() {
    static std::atomic<uint64_t> counter{0};
    thread_local std::mt19937_64 rng{std::random_device{}()};
    uint64_t v = rng() ^ (counter.fetch_add(1) << 48) ^ static_cast<uint64_t>(getpid());
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 12; ++i) {
        s += hex[v & 0xf];
        v >>= 4;
    }
    return s;
}

}  // namespace

fs::path temp_path_for(const fs::path& final_path) {
    // ".name.torvane-part-xxxxxxxxxxxx": hidden, beside the final file, so the rename stays on one
    // file system.
    std::string name = "." + final_path.filename().string() + std::string(TEMP_MARK) + random_suffix();
    return final_path.parent_path() / name;
}

bool is_temp_name(std::string_view file_name) {
    return file_name.starts_with('.') && file_name.find(TEMP_MARK) != std::string_view::npos;
}

void remove_stale_temps(const fs::path& dir) {
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_regular_file(type_ec) && is_temp_name(it->path().filename().string())) {
            std::error_code rm_ec;
            fs::remove(it->path(), rm_ec);
        }
    }
}

Result<TempFile> TempFile::create(const fs::path& final_path, unsigned mode) {
    fs::path temp = temp_path_for(final_path);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return Error::from_errno("create", temp.string(), errno);
    return TempFile(fd, std::move(temp), final_path);
}

Result<TempFile> TempFile::create_in(const fs::path& dir, const fs::path& final_path, unsigned mode) {
    fs::path temp = temp_path_for(dir / final_path.filename());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return Error::from_errno("create", temp.string(), errno);
    return TempFile(fd, std::move(temp), final_path);
}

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
    if (::close(std::exchange(m_fd, -1)) != 0) {
        int err = errno;
        discard();
        return Error::from_errno("write", m_final.string(), err);
    }
    return ok();
}

Result<void> TempFile::commit(bool flush) {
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
        m_temp.clear();
    }
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, AtomicWriteOptions options) {
    TempFile file = TRY(TempFile::create(path, options.mode));
    TRY_VOID(file.write(bytes.data(), bytes.size()));
    return file.commit(options.flush);
}

Result<void> read_file_blocks(const fs::path& path, const std::function<void(std::string_view)>& block) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::from_errno("read", path.string(), errno);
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
    TRY_VOID(read_file_blocks(path, [&](std::string_view b) { out.append(b); }));
    return out;
}

}  // namespace torvane
