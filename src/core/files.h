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

// This process's id, asked of the kernel once (and once more in a child after fork()): temporary
// names and log lines carry it.
int current_pid();

// Temporaries. Every file or directory the launcher writes before it is complete is named
// ".<final name>.torvane-part-<pid>-<random>", beside its final path (the rename into place stays
// on one file system). The pid is the writer's: a sweep removes only what a process that no
// longer runs left behind.
//
// A fresh temporary name for `final_path`, carrying this process's id.
fs::path temp_path_for(const fs::path& final_path);
// True for a name of that form, and for the older form without a pid
// (".<final name>.torvane-part-<random>") that earlier versions wrote.
bool is_temp_name(std::string_view file_name);

// Removes the temporaries (files, and directories with their content) under `dir` and every
// directory below it that no one is writing any more: those of processes that are gone and
// those of this process that no TempFile or StagingDir holds. Those of another live process are
// left alone, and nothing below a temporary directory is looked at. Names of the older form
// are removed only in the folders of the data root `data_root` (`dir` itself when empty) where
// earlier versions wrote them; elsewhere such a name may be the player's own. Symbolic links are
// not followed. Best effort: failures are ignored.
// REQUIRES: the caller holds the data-root lock of the root `dir` lies in (DataRootLock runs it
// once for the whole root at each outermost acquisition).
void remove_stale_temps(const fs::path& dir, const fs::path& data_root = {});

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

// A directory filled under a temporary name beside `final_path` and put in its place by
// commit() once complete, so a half-filled directory never stands at `final_path`. Destroying
// an uncommitted directory removes it with its content.
class StagingDir {
public:
    // Creates the directory (and the missing parents of `final_path`).
    static Result<StagingDir> create(const fs::path& final_path);
    StagingDir(StagingDir&& other) noexcept;
    StagingDir& operator=(StagingDir&&) = delete;
    ~StagingDir();

    // Replaces whatever stands at the final path (a directory with its content, a file, a link)
    // by this directory. Not atomic as a whole: for a moment nothing stands at the final path,
    // and a process killed then leaves nothing there (and temporaries for the sweep), never a
    // mix of the old and the new.
    Result<void> commit();

    const fs::path& path() const { return m_temp; }
    const fs::path& final_path() const { return m_final; }

private:
    StagingDir(fs::path temp, fs::path final_path) : m_temp(std::move(temp)), m_final(std::move(final_path)) {}
    fs::path m_temp;
    fs::path m_final;
};

}  // namespace torvane
