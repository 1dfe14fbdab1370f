#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/paths.h"

namespace torvane {

// What the file system says about one file: any ordinary change of its content moves at least
// the status-change time (setting the modification time back, as `touch -d` does, moves it too).
struct FileKey {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    bool operator==(const FileKey&) const = default;
};

// The digests of the pack's files as last read, "pack_digests.json" under the data root, so the
// check before each play costs a stat per file instead of reading the whole pack:
//   {"format":"torvane-pack-digests","version":1,"files":{"mods/a.jar":{"device":…,"inode":…,
//    "size":…,"mtime_ns":…,"ctime_ns":…,"sha1":"…"},…}}
// keyed by the entry's path under the game directory.
//
// A digest is trusted only while the file's key is exactly the one recorded with it. A key is
// recorded only when the file's status-change time lies at least `settle` before the moment its
// reading began: time stamps have a granularity (a clock tick, up to 2 s on some file systems),
// and a file changed again within the tick it was last changed in would keep its key. Files
// changed more recently are simply read again next time.
//
// Thread-safety: digest() may be called from several threads at once; load and store are not
// concurrent with anything. The caller holds the data-root lock, so no other process writes
// the cache meanwhile.
class DigestCache {
public:
    static constexpr std::chrono::nanoseconds DEFAULT_SETTLE = std::chrono::seconds(2);

    // The cache stored at `file`. Missing, unreadable, corrupt or of another format: empty (every
    // file is read once and the cache is written anew by store()).
    explicit DigestCache(const fs::path& file, std::chrono::nanoseconds settle = DEFAULT_SETTLE);
    DigestCache(const DigestCache&) = delete;
    DigestCache& operator=(const DigestCache&) = delete;

    // The lower-case SHA-1 of the file at `path`, known as `name`: the recorded digest when the
    // file's key is unchanged (the file is not opened), else read and hashed. Absent when the
    // file cannot be read (missing, a directory, an I/O error): it counts as different.
    std::optional<std::string> digest(const std::string& name, const fs::path& path);

    // Writes, atomically, the entries of the names asked for since loading (the others are
    // dropped), unless that is what the file already holds. A failure only costs a re-read next time.
    Result<void> store(const fs::path& file) const;

private:
    struct Entry {
        FileKey key;
        std::string sha1;
        bool operator==(const Entry&) const = default;
    };

    std::chrono::nanoseconds m_settle;
    std::map<std::string, Entry> m_loaded;  // read-only after construction
    bool m_loaded_whole = true;             // false: a file was there but not a valid cache
    mutable std::mutex m_mutex;
    std::map<std::string, Entry> m_current;  // GUARDED_BY(m_mutex)
};

// pack_digests.json under the data root, beside the installed-pack record.
fs::path pack_digests_path(const fs::path& root);

}  // namespace torvane
