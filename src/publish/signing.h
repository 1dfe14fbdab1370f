#pragma once
#include <optional>
#include <ostream>
#include <string>
#include "core/error.h"
#include "core/paths.h"
#include "publish/document_source.h"
namespace torvane::publish {
struct SignedFile { fs::path signature_path; std::string key_id; uint64_t sequence = 0; };
Result<SignedFile> sign_document(const fs::path& file, const fs::path& secret_key, int64_t now);
Result<void> verify_published(const std::string& file_or_url, const std::optional<std::string>& public_key,
                              DocumentSource& source, std::ostream& out);
}  // namespace torvane::publish
