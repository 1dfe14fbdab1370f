#pragma once

#include <vector>

#include "core/download_batch.h"
#include "core/json.h"
#include "install/install_context.h"

namespace torvane {

// The vanilla libraries of the version document, in document order: every entry that
// library_allowed admits for ctx.platform and that names a jar (downloads.artifact with a
// "url", and a "path" or else a Maven "name") is reported ("Bibliothèques…", its position among
// all entries, the number of entries), fetched to libraries/<path> unless present, and appended
// to `classpath`. Entries without the data, or whose path would leave the libraries directory,
// are skipped silently. A fresh download must match the artifact's "sha1"/"size" when given.
// The first failed transfer fails the step with its error.
Result<void> install_libraries(const InstallContext& ctx, const Json& version_document, std::vector<fs::path>& classpath);
// The same as steps of a batch; `version_document` and `classpath` must outlive them.
StepList library_steps(const InstallContext& ctx, const Json& version_document, std::vector<fs::path>& classpath);

}  // namespace torvane
