/*
 * Keeps a lasting record of the newest document seen under each key. accept_sequence loads a JSON
 * object from disk, compares the offered sequence and digest with the entry for the caller's key,
 * then either refuses, agrees without writing, or rewrites the whole object. The process mutex is
 * taken first and the file lock second, and both are held from the read to the end of the write,
 * so two callers cannot start from the same old record. A caller has to build its key the same way
 * each time, or the earlier entry is not found.
 */
#include "trust/document_sequences.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/files.h"
#include "core/json.h"

namespace torvane {
namespace {

// Every read-modify-write of every record of this process, one at a time.
std::mutex& sequences_mutex() {
    static std::mutex m;
    return m;
}

// An advisory lock on a file beside the record (not the record itself: it is replaced by
// rename at each write), released when destroyed.
class FileLock {
public:
    // O_CLOEXEC matters for the lock itself: a program started by this process would otherwise
    // inherit the descriptor and keep the flock alive after the destructor has closed this copy.
    explicit FileLock(const fs::path& path) : m_fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (m_fd >= 0) {
            // A signal can interrupt the wait for another process, so EINTR means trying again.
            while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~FileLock() {
        // Closing the descriptor drops the flock. The lock file stays on disk so that later
        // openers lock the same file.
        if (m_fd >= 0) ::close(m_fd);
    }
    // A copy would close the same descriptor twice and release the lock while the other object
    // still relied on it.
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return m_fd >= 0; }

private:
    int m_fd;
};

}  // namespace

fs::path document_sequences_path(const fs::path& root) { return root / "signed_documents.json"; }

std::string sequence_record_key(std::string_view kind, std::string_view app_id, std::string_view url) {
    std::string key(kind);
    // app_id counts only for the kind "app" and is ignored for the others. With id a"b and address
    // u the key is: app "a\"b" u.
    if (kind == "app") key += " " + dump_compact(Json(std::string(app_id)));
    return key + " " + std::string(url);
}

Result<void> accept_sequence(const fs::path& root, const std::string& key, uint64_t sequence, const std::string& sha256,
                             const Log& log) {
    std::lock_guard guard(sequences_mutex());
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return Error::from_errc("create directory", root.string(), ec);
    FileLock lock(root / ".signed_documents.lock");
    if (!lock.held()) return Error::from_errno("open", (root / ".signed_documents.lock").string(), errno);

    const fs::path path = document_sequences_path(root);
    Json record = Json::object();
    // symlink_status looks at the link and not its target, so a dangling link is not taken for a
    // first run. When nothing is there, record stays an empty object.
    if (fs::exists(fs::symlink_status(path, ec))) {
        auto text = read_file(path);
        // A failed read stops here with the file untouched, since going on would replace every
        // stored sequence with a single new one.
        if (!text) return Error("lecture de l'historique des séquences impossible", std::move(text).error());
        auto parsed = parse_json(*text);
        if (parsed && parsed->is_object()) {
            record = std::move(*parsed);
        } else {
            // Kept for whoever looks into it; starting afresh loses the rollback protection of what
            // it held, which the log says.
            const fs::path aside = root / ("signed_documents.unreadable-" + std::to_string(std::time(nullptr)) + ".json");
            // The old file has to be moved before the write below, which would replace it. If the
            // move fails, nothing is recorded.
            if (::rename(path.c_str(), aside.c_str()) != 0) return Error::from_errno("rename", path.string(), errno);
            log.error("signature", Error("historique des séquences illisible, mis de côté sous " + aside.string() +
                                             " ; un nouveau est commencé",
                                         parsed ? Error("ce n'est pas un objet JSON") : std::move(parsed).error()));
        }
    }
    if (const auto it = record.find(key); it != record.end() && it->is_object()) {
        const Json& seen = *it;
        const auto seq = seen.find("sequence");
        const auto digest = seen.find("sha256");
        // An entry without an unsigned sequence sets no lower bound and is overwritten below.
        if (seq != seen.end() && seq->is_number_unsigned()) {
            const uint64_t highest = seq->get<uint64_t>();
            // With 7 recorded, 6 is refused here, 7 depends on the digest, and 8 falls through to
            // be recorded.
            if (sequence < highest) {
                return Error("séquence " + std::to_string(sequence) + " plus ancienne que la séquence " +
                             std::to_string(highest) + " déjà vérifiée (retour en arrière refusé)");
            }
            if (sequence == highest) {
                if (digest != seen.end() && digest->is_string() && digest->get<std::string>() == sha256) return ok();
                return Error("séquence " + std::to_string(sequence) + " déjà vérifiée avec un autre contenu");
            }
        }
    }
    // Only this key changes; the other entries are written back as loaded. The result of the write
    // is the result of the call, so a sequence that could not be stored is not reported as
    // accepted.
    record[key] = Json{{"sequence", sequence}, {"sha256", sha256}};
    return write_file_atomic(path, record.dump());
}

}  // namespace torvane
