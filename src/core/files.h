#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/paths.h"

namespace torvane {

struct AtomicWriteOptions {
    bool flush = false;      // fsync the file before it replaces the old one
    unsigned mode = 0666;    // creation mode (before the umask); the file has it from its first byte
};

// Writes `bytes` to a temporary file beside `path`, then renames it over `path`. Readers see the
// old content or the new, never a part; a failure leaves the old file as it was.
Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, AtomicWriteOptions options = {});

// Reads a whole file.
Result<std::string> read_file(const fs::path& path);
// Reads a file in blocks of up to 64 KiB, handing each to `block`.
Result<void> read_file_blocks(const fs::path& path, const std::function<void(std::string_view)>& block);

// A fresh temporary name in the same directory as `final_path`, recognisable by
// `is_temp_name` so a later run can remove what a killed one left behind.
fs::path temp_path_for(const fs::path& final_path);
bool is_temp_name(std::string_view file_name);

// Removes leftover temporary files (see temp_path_for) from `dir` and every directory under it.
// Best effort: failures are ignored.
void remove_stale_temps(const fs::path& dir);

// A file written through a temporary name: open with create(), write, then commit() renames it
// into place. Destroying an uncommitted file removes the temporary.
class TempFile {
public:
    static Result<TempFile> create(const fs::path& final_path, unsigned mode = 0666);
    // As create(), with the temporary in `dir` (an existing directory on the same file system,
    // e.g. an ancestor of a folder that is to be created only with the complete file).
    static Result<TempFile> create_in(const fs::path& dir, const fs::path& final_path, unsigned mode = 0666);
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    ~TempFile();

    Result<void> write(const void* data, size_t size);
    // Closes the file once it is written, keeping the temporary for commit() (which then only
    // renames it): a file waiting to be committed holds no descriptor.
    Result<void> close();
    // Flushes (when asked), closes and renames over the final path.
    Result<void> commit(bool flush = false);
    // Closes and removes the temporary.
    void discard();

    const fs::path& path() const { return m_temp; }
    const fs::path& final_path() const { return m_final; }
    uint64_t size() const { return m_written; }

private:
    TempFile(int fd, fs::path temp, fs::path final_path) : m_fd(fd), m_temp(std::move(temp)), m_final(std::move(final_path)) {}
    int m_fd = -1;
    fs::path m_temp;
    fs::path m_final;
    uint64_t m_written = 0;
};

}  // namespace torvane
