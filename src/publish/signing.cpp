#include "publish/signing.h"
namespace torvane::publish {
Result<SignedFile> sign_document(const fs::path&, const fs::path&, int64_t) { return Error("pas encore"); }
Result<void> verify_published(const std::string&, const std::optional<std::string>&, DocumentSource&, std::ostream&) {
    return Error("pas encore");
}
}  // namespace torvane::publish
