#include "install/libraries.h"

#include "install/json_tree.h"
#include "install/library_rules.h"
#include "install/transfer.h"

namespace torvane {

Result<void> install_libraries(const InstallContext& ctx, const Json& version_document,
                               std::vector<fs::path>& classpath) {
    const Json* libraries = json_array_member(version_document, "libraries");
    if (libraries == nullptr) return ok();
    const uint64_t total = libraries->size();
    uint64_t index = 0;
    for (const Json& entry : *libraries) {
        const uint64_t i = index++;
        if (!library_allowed(entry, ctx.platform.os_name)) continue;
        const Json* downloads = json_object_member(entry, "downloads");
        const Json* artifact = downloads == nullptr ? nullptr : json_object_member(*downloads, "artifact");
        if (artifact == nullptr) continue;

        std::optional<std::string> path;
        if (const std::string* given = json_string_member(*artifact, "path")) {
            path = *given;
        } else if (const std::string* name = json_string_member(entry, "name")) {
            path = maven_path(*name);  // nullopt for a coordinate without three parts: skipped
        }
        const std::string* url = json_string_member(*artifact, "url");
        if (!path || url == nullptr) continue;
        // Nothing is ever written outside the libraries directory.
        if (!is_confined_relative_path(*path)) continue;

        std::string relative = "libraries/" + *path;
        fs::path file = ctx.game_dir / relative;
        report_install(ctx, i, total, "Bibliothèques…");
        TRY_VOID(download_if_missing(ctx.client, *url, file, check_from(*artifact, relative)));
        classpath.push_back(std::move(file));
    }
    return ok();
}

}  // namespace torvane
