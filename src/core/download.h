#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/files.h"
#include "core/http_client.h"
#include "core/sha1.h"

namespace torvane {

// What a downloaded body must match before it is accepted.
struct DownloadCheck {
    std::optional<std::string> sha1;  // hex, compared ignoring case
    std::optional<uint64_t> size;
    // The error when the body does not match (the caller's text, e.g. "hash invalide pour …").
    std::string mismatch_message = "fichier corrompu";
};

// Called on the network thread after each chunk: bytes received so far and the announced length.
using ChunkCallback = std::function<void(uint64_t received, std::optional<uint64_t> announced)>;

// Streams a response body into a temporary file beside `final_path`, hashing it on the way.
// finish() verifies the status, the check and renames into place; nothing ever appears at
// `final_path` unless the body is complete and verified. Usable with HttpClient::start for
// transfers in parallel.
class FileSink : public BodySink {
public:
    FileSink(std::string url, fs::path final_path, DownloadCheck check, ChunkCallback on_chunk = {});

    Result<void> on_head(long status, std::optional<uint64_t> content_length) override;
    Result<void> on_data(std::string_view chunk) override;

    // Call once with the transfer's result. Commits the file, or removes the temporary.
    Result<void> finish(const Result<long>& transfer);
    // finish() in two halves, for callers that put files in place in an order of their own:
    // complete() verifies (removing the temporary on failure); commit() then renames it into
    // place. A sink destroyed before commit() removes its temporary.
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

private:
    Result<void> verify(const Result<long>& transfer);

    std::string m_url;
    fs::path m_final;
    DownloadCheck m_check;
    ChunkCallback m_on_chunk;
    std::optional<TempFile> m_file;
    std::optional<Sha1> m_hash;
    std::optional<uint64_t> m_announced;
    uint64_t m_received = 0;
    std::string m_digest;
};

// GET `url` into `final_path` (parent directories created) through FileSink. Statuses 400–599
// fail the download with check_status's text.
Result<void> download_file(const HttpClient& client, const std::string& url, const fs::path& final_path,
                           const DownloadCheck& check = {}, ChunkCallback on_chunk = {});

// GET `url` into a temporary file beside `near_path` and hand it over uncommitted (it is
// removed when the TempFile is destroyed).
Result<TempFile> download_to_temp(const HttpClient& client, const std::string& url, const fs::path& near_path,
                                  ChunkCallback on_chunk = {});

}  // namespace torvane
