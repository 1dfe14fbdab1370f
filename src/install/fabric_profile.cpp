#include "install/fabric_profile.h"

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
    for (const Json& library : *libraries) {
        const std::string* name = json_string_member(library, "name");
        if (name == nullptr) continue;
        std::optional<std::string> path = maven_path(*name);
        if (!path) return Error("coordonnée Maven invalide").wrap("lib fabric " + *name);
        if (!is_confined_relative_path(*path)) continue;

        const std::string* given_repository = json_string_member(library, "url");
        std::string base = given_repository != nullptr ? *given_repository : default_repository;
        while (!base.empty() && base.back() == '/') base.pop_back();
        base += '/';

        std::string relative = "libraries/" + *path;
        fs::path file = ctx.game_dir / relative;
        auto fetched = download_if_missing(ctx.client, base + *path, file, check_from(library, relative));
        if (!fetched) return std::move(fetched).error().wrap("lib fabric " + *name);
        classpath.push_back(std::move(file));
    }
    return main_class;
}

}  // namespace torvane
