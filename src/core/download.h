#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/files.h"
#include "core/http_client.h"
#include "core/sha1.h"
#include "core/sha256.h"

namespace torvane {

// Largest body accepted for a file whose size is not published (a mod, an asset, a document
// fetched to disk), and for an archive (a Java runtime, an app).
inline constexpr uint64_t MAX_FILE_BYTES = 512ull << 20;
inline constexpr uint64_t MAX_ARCHIVE_BYTES = 2ull << 30;

// What a downloaded body must match before it is accepted.
struct DownloadCheck {
    std::optional<std::string> sha1;  // hex, compared ignoring case
    // The published size. A longer answer fails at its announced length, or as soon as one byte
    // too many arrived, with `mismatch_message`.
    std::optional<uint64_t> size;
    // The error when the body does not match (the caller's text, e.g. "hash invalide pour …").
    std::string mismatch_message = "fichier corrompu";
    // The cap, published size or not: a body longer than this fails in the same way, with a text
    // that names the address. A published size above it never lifts it (a document publishing
    // 10^12 bytes would otherwise let a body fill the disk): the smaller of the two holds.
    uint64_t max_size = MAX_FILE_BYTES;
    // hex, compared ignoring case (a pack entry or an app archive that gives one)
    std::optional<std::string> sha256 = std::nullopt;
};

// Called on the network thread after each chunk: bytes received so far and the announced length.
using ChunkCallback = std::function<void(uint64_t received, std::optional<uint64_t> announced)>;

// Streams a response body into a temporary file, hashing it on the way, off the network thread
// (offloaded; a small body is written on it, see BodySink). finish() verifies the status, the check and renames into place; nothing ever
// appears at `final_path` unless the body is complete and verified. The temporary lies beside
// `final_path`, or in its nearest existing ancestor: the missing folders are created only with the
// verified file. Usable with HttpClient::start for transfers in parallel.
class FileSink : public BodySink {
public:
    FileSink(std::string url, fs::path final_path, DownloadCheck check, ChunkCallback on_chunk = {});

    Result<void> on_head(long status, std::optional<uint64_t> content_length) override;
    Result<void> on_data(std::string_view chunk) override;
    bool offloaded() const override { return true; }
    // A retried request: the temporary is dropped, or kept and continued after its bytes.
    Result<void> restart() override;
    uint64_t resumable_bytes() const override { return m_file ? m_received : 0; }

    // Call once with the transfer's result. Commits the file, or removes the temporary.
    Result<void> finish(const Result<long>& transfer);
    // finish() in two halves, for callers that put files in place in an order of their own:
    // complete() verifies and closes the file (removing the temporary on failure), so a file
    // waiting for its commit holds no descriptor; commit() then renames it into place. A sink
    // destroyed before commit() removes its temporary.
    Result<void> complete(const Result<long>& transfer);
    Result<void> commit();
    // Removes the temporary now (a completed transfer that is not to be kept).
    void discard() {
        if (m_file) m_file->discard();
    }
    // Call instead of finish() to keep the verified temporary for the caller (archives that
    // are unpacked and not kept).
    Result<TempFile> finish_as_temp(const Result<long>& transfer);

    const std::string& sha1() const { return m_digest; }
    uint64_t received() const { return m_received; }
    // The body came whole but is not the one the check describes (digest or size): a cache may
    // have served a bad copy, and one more fetch from the origin may give the right one.
    bool mismatched() const { return m_mismatched; }

private:
    Result<void> verify(const Result<long>& transfer);
    // The most the body may hold: min(published size, cap).
    uint64_t limit() const;
    Error too_large() const;

    std::string m_url;
    fs::path m_final;
    DownloadCheck m_check;
    ChunkCallback m_on_chunk;
    std::optional<TempFile> m_file;
    bool m_in_folder = false;  // the temporary lies in the final folder, which so exists
    std::optional<Sha1> m_hash;
    std::optional<Sha256> m_hash256;  // only when the check names a SHA-256
    std::optional<uint64_t> m_announced;
    uint64_t m_received = 0;
    std::string m_digest;
    bool m_mismatched = false;
};

// Asks caches on the way for a fresh copy: the request of a body fetched again after a mismatch.
HttpRequest refetch_request(const std::string& url);

// GET `url` into `final_path` (parent directories created) through FileSink. Statuses 400–599
// fail the download with check_status's text. A body that does not match `check` is fetched once
// more before its mismatch is the error (so are the archives of download_to_temp).
Result<void> download_file(const HttpClient& client, const std::string& url, const fs::path& final_path,
                           const DownloadCheck& check = {}, ChunkCallback on_chunk = {});

// GET `url` (an archive: at most MAX_ARCHIVE_BYTES, or `check`'s size) into a temporary file
// beside `near_path`, checked against `check`, and hand it over uncommitted (it is removed when
// the TempFile is destroyed).
Result<TempFile> download_to_temp(const HttpClient& client, const std::string& url, const fs::path& near_path,
                                  ChunkCallback on_chunk, DownloadCheck check);
Result<TempFile> download_to_temp(const HttpClient& client, const std::string& url, const fs::path& near_path,
                                  ChunkCallback on_chunk = {});

}  // namespace torvane
