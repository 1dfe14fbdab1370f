/*
 * Settles whether a file still has to be fetched and builds the check its download must pass. Both
 * download functions ask exists_at first; one then hands a StepFile to the batch, the other
 * transfers at once.
 */
#include "install/transfer.h"

#include "install/json_tree.h"

namespace torvane {

Result<bool> exists_at(const fs::path& file) {
    // The link itself counts: a dangling link is "something" and is never written through.
    std::error_code ec;
    fs::file_status status = fs::symlink_status(file, ec);
    // Tested before `ec`, which may also be set for a missing path; the other order would turn an
    // ordinary absence into an error.
    if (status.type() == fs::file_type::not_found) return false;
    if (ec) return Error::from_errc("stat", file.string(), ec);
    return true;
}

Result<std::optional<StepFile>> download_unless_present(const InstallContext& ctx, std::string url,
                                                             const fs::path& file, DownloadCheck check) {
    const bool present = TRY(exists_at(file));
    // Called for present files too, and before `check` is moved into the StepFile below.
    if (ctx.on_file) TRY_VOID(ctx.on_file(file, check, present));
    if (present) return std::optional<StepFile>();
    return std::optional<StepFile>(StepFile{std::move(url), file, std::move(check)});
}

Result<void> download_if_missing(const HttpClient& client, const std::string& url, const fs::path& file,
                                 const DownloadCheck& check) {
    if (TRY(exists_at(file))) return ok();
    return download_file(client, url, file, check);
}

std::string corrupt_file_message(std::string_view relative) {
    return "hash invalide pour " + std::string(relative) + " (fichier corrompu)";
}

DownloadCheck check_from(const Json& described, std::string_view relative) {
    DownloadCheck check;
    if (const std::string* sha1 = json_string_member(described, "sha1")) check.sha1 = *sha1;
    check.size = json_u64_member(described, "size");
    check.mismatch_message = corrupt_file_message(relative);
    return check;
}

}  // namespace torvane
