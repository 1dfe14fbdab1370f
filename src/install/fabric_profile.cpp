/*
 * Turns a Fabric profile into download steps and a main class. fabric_library_steps makes one step
 * per entry of "libraries": preparing a step works out its file and notes it in a list of slots,
 * and finishing it moves that slot onto the classpath. install_fabric fetches the profile and runs
 * these steps as a batch of their own; GameInstall uses the same functions inside its larger
 * batch.
 */
#include "install/fabric_profile.h"

#include <memory>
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

std::string fabric_main_class(const Json& profile) {
    const std::string* given_main = json_string_member(profile, "mainClass");
    return given_main != nullptr ? *given_main : DEFAULT_MAIN_CLASS;
}

StepList fabric_library_steps(const InstallContext& ctx, const Json& profile, std::vector<fs::path>& classpath) {
    const Json* libraries = json_array_member(profile, "libraries");
    if (libraries == nullptr) return {};
    // Endpoints carry no trailing slash; libraries without a "url" come from Fabric's Maven root.
    auto files = std::make_shared<std::vector<std::optional<fs::path>>>(libraries->size());
    StepList steps;
    steps.count = libraries->size();
    // Holds a pointer into the profile and a shared hold on the slots, so the slots live as long
    // as either callback but the profile must be kept by the caller.
    steps.prepare = [ctx, libraries, files,
                     default_repository = ctx.endpoints.fabric_maven + "/"](size_t i) -> Result<std::optional<StepFile>> {
        const Json& library = (*libraries)[i];
        const std::string* name = json_string_member(library, "name");
        if (name == nullptr) return std::nullopt;
        std::optional<std::string> path = maven_path(*name);
        if (!path) return Error("coordonnée Maven invalide").wrap("lib fabric " + *name);
        if (!is_confined_relative_path(*path)) return std::nullopt;

        const std::string* given_repository = json_string_member(library, "url");
        std::string base = given_repository != nullptr ? *given_repository : default_repository;
        while (!base.empty() && base.back() == '/') base.pop_back();
        // A root ending in "/m2//" is cut to "/m2" above and gets one slash back here.
        base += '/';

        std::string relative = "libraries/" + *path;
        fs::path file = ctx.game_dir / relative;
        (*files)[i] = file;
        auto fetch = download_unless_present(ctx, base + *path, file, check_from(library, relative));
        if (!fetch) return std::move(fetch).error().wrap("lib fabric " + *name);
        // The transfer runs after this returns, so its failure cannot be wrapped here and the step
        // takes the text along.
        if (*fetch) (*fetch)->error_context = "lib fabric " + *name;
        return fetch;
    };
    steps.finished = [files, &classpath](size_t i) -> Result<void> {
        // An entry skipped while preparing left its slot empty and adds nothing.
        if ((*files)[i]) classpath.push_back(std::move(*(*files)[i]));
        return ok();
    };
    return steps;
}

Result<std::string> install_fabric(const InstallContext& ctx, std::vector<fs::path>& classpath) {
    report_install(ctx, 0, 1, "Loader Fabric…");
    Json profile = TRY(fetch_json(ctx.client, fabric_profile_url(ctx.endpoints)));
    TRY_VOID(run_download_batch(ctx.client, {fabric_library_steps(ctx, profile, classpath)}, ctx.max_transfers));
    return fabric_main_class(profile);
}

}  // namespace torvane
