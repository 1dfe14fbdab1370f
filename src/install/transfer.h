#pragma once

#include <string>

#include "core/download.h"
#include "core/download_batch.h"
#include "core/json.h"
#include "install/install_context.h"

namespace torvane {

// Fetches `url` to `file` unless something (a file, a directory, a link) already exists there;
// what exists is trusted and not hashed again. The body is streamed to a temporary name beside
// `file` and renamed into place only once complete and matching `check`, so an interrupted or
// refused transfer never leaves anything at `file`. Errors: the HTTP client's, the file
// system's, or `check.mismatch_message`.
// Whether something (a file, a directory, a link, even a dangling one) exists at `file`.
Result<bool> exists_at(const fs::path& file);

// Fetches `url` to `file` unless something (a file, a directory, a link) already exists there;
// the batch form of download_if_missing for run_download_batch (nullopt: nothing to fetch).
// ctx.on_file, when set, is told of the file first and may fail it.
Result<std::optional<StepFile>> download_unless_present(const InstallContext& ctx, std::string url,
                                                             const fs::path& file, DownloadCheck check = {});

Result<void> download_if_missing(const HttpClient& client, const std::string& url, const fs::path& file,
                                 const DownloadCheck& check = {});

// "hash invalide pour <relative> (fichier corrompu)"; `relative` is the path under the game
// directory.
std::string corrupt_file_message(std::string_view relative);

// The digest and size that a document gives for a download ("sha1" string, "size" non-negative
// integer, each optional), with the corrupt-file message for `relative`.
DownloadCheck check_from(const Json& described, std::string_view relative);

}  // namespace torvane
