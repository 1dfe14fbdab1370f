/*
 * Remembers SHA-1 digests of files between runs, so that a file whose identity, size and times are
 * unchanged need not be read again. The constructor fills m_loaded from a JSON file, whole or not
 * at all. digest() answers from m_loaded or hashes the file, and gathers the entries worth keeping
 * in m_current under m_mutex. store() writes m_current, so it belongs after the digest() calls of
 * a run: a name not asked for by then drops out of the file.
 */
#include "modsync/digest_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "core/files.h"
#include "core/json.h"
#include "core/sha1.h"

namespace torvane {

namespace {

constexpr std::string_view FORMAT = "torvane-pack-digests";
constexpr int VERSION = 1;

int64_t nanoseconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

FileKey key_of(const struct stat& st) {
    return FileKey{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                   static_cast<uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

// The wall clock the file system stamps files with.
int64_t now_ns() {
    struct timespec t {};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return nanoseconds(t);
}

bool is_lower_hex_digest(const std::string& s) {
    if (s.size() != 40) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Gives nothing for a missing key, a fraction or a number T cannot hold, where a plain get would
// convert silently. For uint64_t, -1 is refused; for int64_t, 9223372036854775808 is refused, as
// it would wrap to a negative time.
template <class T>
std::optional<T> integer(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    if constexpr (std::is_unsigned_v<T>) {
        if (!it->is_number_unsigned()) return std::nullopt;
    } else if (it->is_number_unsigned() && it->template get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        return std::nullopt;
    }
    return it->template get<T>();
}

// Reads and hashes the open file `fd`.
std::optional<std::string> sha1_fd(int fd) {
    Sha1 h;
    // One buffer per thread: threads hashing at the same time do not overwrite each other's bytes,
    // and 64 KiB stay off the stack.
    static thread_local char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        h.update(buf, static_cast<size_t>(n));
    }
    return h.hex_digest();
}

}  // namespace

fs::path pack_digests_path(const fs::path& root) { return root / "pack_digests.json"; }

DigestCache::DigestCache(const fs::path& file, std::chrono::nanoseconds settle) : m_settle(settle) {
    auto text = read_file(file);
    if (!text) return;  // none yet (or unreadable: rewritten whole by store())
    // Stays false on each early return below, so store() rewrites a damaged file even when
    // m_current is as empty as m_loaded.
    m_loaded_whole = false;
    auto json = parse_json(*text);
    if (!json || !json->is_object()) return;
    auto format = json->find("format");
    auto version = json->find("version");
    auto files = json->find("files");
    if (format == json->end() || *format != std::string(FORMAT) || version == json->end() || *version != VERSION ||
        files == json->end() || !files->is_object()) {
        return;
    }
    // Filled aside and moved into m_loaded only at the end, so a bad entry late in the file leaves
    // none of the earlier ones in use.
    std::map<std::string, Entry> loaded;
    for (const auto& [name, value] : files->items()) {
        if (!value.is_object()) return;
        auto device = integer<uint64_t>(value, "device");
        auto inode = integer<uint64_t>(value, "inode");
        auto size = integer<uint64_t>(value, "size");
        auto mtime = integer<int64_t>(value, "mtime_ns");
        auto ctime = integer<int64_t>(value, "ctime_ns");
        auto sha1 = value.find("sha1");
        if (!device || !inode || !size || !mtime || !ctime || sha1 == value.end() || !sha1->is_string() ||
            !is_lower_hex_digest(sha1->get<std::string>())) {
            return;  // one bad entry: the whole file is suspect
        }
        loaded[name] = Entry{FileKey{*device, *inode, *size, *mtime, *ctime}, sha1->get<std::string>()};
    }
    m_loaded = std::move(loaded);
    m_loaded_whole = true;
}

std::optional<std::string> DigestCache::digest(const std::string& name, const fs::path& path) {
    // Drops what an earlier call in this run recorded for the name, so that store() does not write
    // a digest for a file that is now gone or unreadable.
    auto forget = [&] {
        std::lock_guard lock(m_mutex);
        m_current.erase(name);
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        forget();
        return std::nullopt;
    }
    // digest() only reads m_loaded, so the lookup needs no lock; m_current does. A file hashed
    // earlier in this run is not found here unless its loaded entry matches, and is then hashed
    // again.
    if (auto it = m_loaded.find(name); it != m_loaded.end() && it->second.key == key_of(st)) {
        std::lock_guard lock(m_mutex);
        m_current[name] = it->second;
        return it->second.sha1;
    }

    // Taken before the first byte is read: a change after it moves the status-change time past
    // the one recorded, provided that one lies at least a tick before it.
    const int64_t started = now_ns();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        forget();
        return std::nullopt;
    }
    std::optional<std::string> sha1;
    // The key of what is actually read, whatever the path pointed at when stat() ran.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) sha1 = sha1_fd(fd);
    ::close(fd);
    if (!sha1) {
        forget();
        return std::nullopt;
    }
    // Comes from the fstat() made before the reading, so a write during the hashing leaves the
    // file with a later status-change time than this key.
    const FileKey key = key_of(st);
    std::lock_guard lock(m_mutex);
    // The digest is returned either way, but kept only if the file had been still for m_settle.
    // With a settle time of 2 s and a last change at 10 s, hashing begun at 11 s is not recorded
    // (12 > 11), while hashing begun at 12 s is.
    if (key.ctime_ns + m_settle.count() <= started) {
        m_current[name] = Entry{key, *sha1};
    } else {
        m_current.erase(name);
    }
    return sha1;
}

Result<void> DigestCache::store(const fs::path& file) const {
    std::lock_guard lock(m_mutex);
    // Skips the write when nothing changed. An entry added, altered or no longer asked for makes
    // the maps differ.
    if (m_loaded_whole && m_current == m_loaded) return ok();
    Json files = Json::object();
    for (const auto& [name, entry] : m_current) {
        Json e = Json::object();
        e["device"] = entry.key.device;
        e["inode"] = entry.key.inode;
        e["size"] = entry.key.size;
        e["mtime_ns"] = entry.key.mtime_ns;
        e["ctime_ns"] = entry.key.ctime_ns;
        e["sha1"] = entry.sha1;
        files[name] = std::move(e);
    }
    Json doc = Json::object();
    doc["format"] = FORMAT;
    doc["version"] = VERSION;
    doc["files"] = std::move(files);
    return write_file_atomic(file, dump_compact(doc));
}

}  // namespace torvane
