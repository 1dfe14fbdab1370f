#include "install/fabric_profile.h"

#include <optional>
#include <vector>

#include "core/fetch_document.h"
#include "install/json_tree.h"
#include "install/library_rules.h"
#include "install/transfer.h"

namespace torvane {

std::string fabric_profile_url(const Endpoints& endpoints) {
    return endpoints.fabric_meta + "/v2/versions/loader/" + GAME_VERSION + "/" + FABRIC_LOADER_VERSION +
           "/profile/json";
}

Result<std::string> install_fabric(const InstallContext& ctx, std::vector<fs::path>& classpath) {
    report_install(ctx, 0, 1, "Loader Fabric…");
    Json profile = TRY(fetch_json(ctx.client, fabric_profile_url(ctx.endpoints)));
    const std::string* given_main = json_string_member(profile, "mainClass");
    std::string main_class = given_main != nullptr ? *given_main : DEFAULT_MAIN_CLASS;

    const Json* libraries = json_array_member(profile, "libraries");
    if (libraries == nullptr) return main_class;
    // Endpoints carry no trailing slash; libraries without a "url" come from Fabric's Maven root.
    const std::string default_repository = ctx.endpoints.fabric_maven + "/";
    std::vector<std::optional<fs::path>> files(libraries->size());
    auto prepare = [&](size_t i) -> Result<std::optional<BatchDownload>> {
        const Json& library = (*libraries)[i];
        const std::string* name = json_string_member(library, "name");
        if (name == nullptr) return std::nullopt;
        std::optional<std::string> path = maven_path(*name);
        if (!path) return Error("coordonnée Maven invalide").wrap("lib fabric " + *name);
        if (!is_confined_relative_path(*path)) return std::nullopt;

        const std::string* given_repository = json_string_member(library, "url");
        std::string base = given_repository != nullptr ? *given_repository : default_repository;
        while (!base.empty() && base.back() == '/') base.pop_back();
        base += '/';

        std::string relative = "libraries/" + *path;
        fs::path file = ctx.game_dir / relative;
        files[i] = file;
        auto fetch = download_unless_present(base + *path, file, check_from(library, relative));
        if (!fetch) return std::move(fetch).error().wrap("lib fabric " + *name);
        if (*fetch) (*fetch)->error_context = "lib fabric " + *name;
        return fetch;
    };
    auto finished = [&](size_t i) -> Result<void> {
        if (files[i]) classpath.push_back(std::move(*files[i]));
        return ok();
    };
    TRY_VOID(run_download_batch(ctx.client, libraries->size(), prepare, finished, ctx.max_transfers));
    return main_class;
}

}  // namespace torvane
