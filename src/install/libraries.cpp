/*
 * Turns the "libraries" array of a version document into download steps, one per array entry, and
 * runs them as a batch. For each index, prepare decides whether there is a file to fetch, finished
 * adds that file to the classpath, and reached reports progress. The three callbacks share one
 * State, indexed by array position.
 */
#include "install/libraries.h"

#include <memory>
#include <optional>
#include <vector>

#include "install/json_tree.h"
#include "install/library_rules.h"
#include "install/transfer.h"

namespace torvane {

StepList library_steps(const InstallContext& ctx, const Json& version_document, std::vector<fs::path>& classpath) {
    const Json* libraries = json_array_member(version_document, "libraries");
    if (libraries == nullptr) return {};
    const uint64_t total = libraries->size();
    struct State {
        explicit State(uint64_t n) : files(n), reported(n, false) {}
        std::vector<std::optional<fs::path>> files;
        // Each report is made when the library's turn comes, as in a run one library at a time,
        // while the transfers run ahead.
        std::vector<bool> reported;
    };
    // Shared ownership, because the callbacks are still used after this function returns.
    auto state = std::make_shared<State>(total);
    StepList steps;
    steps.count = total;
    // `ctx` is copied, but `libraries` is a raw pointer into version_document.
    steps.prepare = [ctx, libraries, state](size_t i) -> Result<std::optional<StepFile>> {
        const Json& entry = (*libraries)[i];
        if (!library_allowed(entry, ctx.platform.os_name)) return std::nullopt;
        const Json* downloads = json_object_member(entry, "downloads");
        const Json* artifact = downloads == nullptr ? nullptr : json_object_member(*downloads, "artifact");
        if (artifact == nullptr) return std::nullopt;

        std::optional<std::string> path;
        // The artifact's own "path" wins; the Maven "name" is read from the entry, one level up.
        if (const std::string* given = json_string_member(*artifact, "path")) {
            path = *given;
        } else if (const std::string* name = json_string_member(entry, "name")) {
            path = maven_path(*name);  // nullopt for a coordinate without three parts: skipped
        }
        const std::string* url = json_string_member(*artifact, "url");
        if (!path || url == nullptr) return std::nullopt;
        // Nothing is ever written outside the libraries directory.
        if (!is_confined_relative_path(*path)) return std::nullopt;

        std::string relative = "libraries/" + *path;
        fs::path file = ctx.game_dir / relative;
        // Set only once every skip above is passed. If entry 1 of 3 is skipped, its slots stay
        // false and empty, and reports come for positions 0 and 2 with a total of 3.
        state->reported[i] = true;
        state->files[i] = file;
        return download_unless_present(ctx, *url, file, check_from(*artifact, relative));
    };
    steps.finished = [state, &classpath](size_t i) -> Result<void> {
        // Moves the path out but leaves the optional engaged, so this must run once per index.
        if (state->files[i]) classpath.push_back(std::move(*state->files[i]));
        return ok();
    };
    steps.reached = [ctx, total, state](size_t i) {
        if (state->reported[i]) report_install(ctx, i, total, "Bibliothèques…");
    };
    return steps;
}

Result<void> install_libraries(const InstallContext& ctx, const Json& version_document,
                               std::vector<fs::path>& classpath) {
    return run_download_batch(ctx.client, {library_steps(ctx, version_document, classpath)}, ctx.max_transfers);
}

}  // namespace torvane
