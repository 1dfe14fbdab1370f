#include "core/download.h"

#include <algorithm>

namespace torvane {

FileSink::FileSink(std::string url, fs::path final_path, DownloadCheck check, ChunkCallback on_chunk)
    : m_url(std::move(url)), m_final(std::move(final_path)), m_check(std::move(check)), m_on_chunk(std::move(on_chunk)) {}

namespace {

// The parent of `path` if it is a directory, else its nearest ancestor that is one.
fs::path existing_ancestor(const fs::path& path) {
    fs::path dir = path.parent_path();
    std::error_code ec;
    while (!fs::is_directory(dir, ec) && dir.has_relative_path()) dir = dir.parent_path();
    return dir;
}

// Creates the folder of `file`'s final path (once the file is verified); on failure the
// temporary is removed.
Result<void> make_parent(TempFile& file) {
    std::error_code ec;
    fs::create_directories(file.final_path().parent_path(), ec);
    if (!ec) return ok();
    file.discard();
    return Error::from_errc("create directory", file.final_path().parent_path().string(), ec);
}

}  // namespace

uint64_t FileSink::limit() const { return std::min(m_check.size.value_or(m_check.max_size), m_check.max_size); }

Error FileSink::too_large() const {
    if (m_check.size && *m_check.size <= m_check.max_size) return Error(m_check.mismatch_message);
    return Error("response body too large for url (" + m_url + "): more than " + std::to_string(m_check.max_size) +
                 " bytes");
}

Result<void> FileSink::on_head(long status, std::optional<uint64_t> content_length) {
    TRY_VOID(check_status(status, m_url));
    // A body longer than allowed is refused before its first byte is written.
    if (content_length && *content_length > limit()) return too_large();
    m_announced = content_length;
    // Mostly the folder is there: the ancestor is looked for only when it is not.
    auto in_folder = TempFile::create_in(m_final.parent_path(), m_final);
    m_in_folder = in_folder.has_value();
    if (m_in_folder) {
        m_file.emplace(std::move(*in_folder));
    } else {
        m_file.emplace(TRY(TempFile::create_in(existing_ancestor(m_final), m_final)));
    }
    m_hash.emplace();
    if (m_check.sha256) m_hash256.emplace();
    return ok();
}

Result<void> FileSink::on_data(std::string_view chunk) {
    if (chunk.size() > limit() - m_received) return too_large();
    TRY_VOID(m_file->write(chunk.data(), chunk.size()));
    m_hash->update(chunk.data(), chunk.size());
    if (m_hash256) m_hash256->update(chunk.data(), chunk.size());
    m_received += chunk.size();
    if (m_on_chunk) m_on_chunk(m_received, m_announced);
    return ok();
}

Result<void> FileSink::verify(const Result<long>& transfer) {
    if (!transfer) return transfer.error();
    if (!m_file) {
        // No head was seen (cannot happen with a completed transfer); treat as an empty failure.
        return Error("error decoding response body for url (" + m_url + "): no response");
    }
    m_digest = m_hash->hex_digest();
    if (m_announced && m_received != *m_announced) {
        return Error("error decoding response body for url (" + m_url + "): body shorter than announced");
    }
    if ((m_check.sha1 && !digest_equal(*m_check.sha1, m_digest)) || (m_check.size && *m_check.size != m_received) ||
        (m_check.sha256 && !digest_equal(*m_check.sha256, m_hash256->hex_digest()))) {
        m_mismatched = true;
        return Error(m_check.mismatch_message);
    }
    return ok();
}

Result<void> FileSink::restart() {
    m_file.reset();  // removes the temporary
    m_in_folder = false;
    m_hash.reset();
    m_hash256.reset();
    m_announced.reset();
    m_received = 0;
    return ok();
}

Result<void> FileSink::finish(const Result<long>& transfer) {
    TRY_VOID(complete(transfer));
    return commit();
}

Result<void> FileSink::complete(const Result<long>& transfer) {
    auto verified = verify(transfer);
    if (verified) verified = m_file->close();
    if (!verified && m_file) m_file->discard();
    return verified;
}

Result<void> FileSink::commit() {
    if (!m_in_folder) TRY_VOID(make_parent(*m_file));
    return m_file->commit();
}

Result<TempFile> FileSink::finish_as_temp(const Result<long>& transfer) {
    auto verified = verify(transfer);
    if (verified) verified = m_file->close();
    // The caller may commit the file to its final path: its folder is there from now on.
    if (verified && !m_in_folder) verified = make_parent(*m_file);
    if (!verified) {
        if (m_file) m_file->discard();
        return verified.error();
    }
    TempFile file = std::move(*m_file);
    m_file.reset();
    return file;
}

HttpRequest refetch_request(const std::string& url) {
    return HttpRequest::get(url).header("Cache-Control", "no-cache");
}

namespace {

// Streams `url` through a FileSink and hands it to `finish`; a body that does not match is
// fetched once more, from the origin.
template <class Finish>
auto fetch_checked(const HttpClient& client, const std::string& url, const fs::path& final_path,
                   const DownloadCheck& check, const ChunkCallback& on_chunk, Finish finish) {
    FileSink first(url, final_path, check, on_chunk);
    auto result = finish(first, client.stream(HttpRequest::get(url), first));
    if (result || !first.mismatched()) return result;
    client.options().log.write("http refetch GET " + url + ": " + result.error().message);
    FileSink again(url, final_path, check, on_chunk);
    return finish(again, client.stream(refetch_request(url), again));
}

}  // namespace

Result<void> download_file(const HttpClient& client, const std::string& url, const fs::path& final_path,
                           const DownloadCheck& check, ChunkCallback on_chunk) {
    return fetch_checked(client, url, final_path, check, on_chunk,
                         [](FileSink& sink, const Result<long>& transfer) { return sink.finish(transfer); });
}

Result<TempFile> download_to_temp(const HttpClient& client, const std::string& url, const fs::path& near_path,
                                  ChunkCallback on_chunk, DownloadCheck check) {
    return fetch_checked(client, url, near_path, check, on_chunk,
                         [](FileSink& sink, const Result<long>& transfer) { return sink.finish_as_temp(transfer); });
}

Result<TempFile> download_to_temp(const HttpClient& client, const std::string& url, const fs::path& near_path,
                                  ChunkCallback on_chunk) {
    DownloadCheck archive;
    archive.max_size = MAX_ARCHIVE_BYTES;
    return download_to_temp(client, url, near_path, std::move(on_chunk), std::move(archive));
}

}  // namespace torvane
