/*
 * Finds a version's address in the manifest and installs the client jar that the version document
 * describes. client_steps prepares the transfer without starting it, and install_client runs that
 * step alone in a batch.
 */
#include "install/version_document.h"

#include "install/json_tree.h"
#include "install/transfer.h"

namespace torvane {

Result<std::string> version_document_url(const Json& manifest, std::string_view version) {
    Error missing("version " + std::string(version) + " introuvable chez Mojang");
    const Json* versions = json_array_member(manifest, "versions");
    if (versions == nullptr) return missing;
    for (const Json& element : *versions) {
        const std::string* id = json_string_member(element, "id");
        if (id == nullptr || *id != version) continue;
        const std::string* url = json_string_member(element, "url");
        if (url == nullptr) return missing;
        return *url;
    }
    return missing;
}

StepList client_steps(const InstallContext& ctx, const Json& version_document, fs::path& jar) {
    const Json* downloads = json_object_member(version_document, "downloads");
    // Each lookup runs only when the one before it succeeded, so a gap at any level ends in the
    // same error below, with `jar` untouched.
    const Json* client = downloads == nullptr ? nullptr : json_object_member(*downloads, "client");
    const std::string* url = client == nullptr ? nullptr : json_string_member(*client, "url");
    if (url == nullptr) return step_without_file({}, Error("client url manquante"));

    std::string relative = std::string("versions/") + GAME_VERSION + "/" + GAME_VERSION + ".jar";
    jar = ctx.game_dir / relative;
    StepList step;
    step.count = 1;
    // Captured by copy because the batch calls this after client_steps has returned; `jar` must
    // already be set, since the copy is taken here.
    step.prepare = [ctx, url = *url, jar, check = check_from(*client, relative)](size_t) {
        return download_unless_present(ctx, url, jar, check);
    };
    step.reached = [ctx](size_t) { report_install(ctx, 0, 1, "Client Minecraft…"); };
    return step;
}

Result<fs::path> install_client(const InstallContext& ctx, const Json& version_document) {
    fs::path jar;
    // `jar` is filled while this argument is built, before the batch starts.
    TRY_VOID(run_download_batch(ctx.client, {client_steps(ctx, version_document, jar)}, 1));
    return jar;
}

}  // namespace torvane
