#pragma once

#include <string>
#include <vector>

#include "core/download_batch.h"
#include "core/json.h"
#include "install/install_context.h"

namespace torvane {

// Used when the Fabric profile names no main class.
inline constexpr const char* DEFAULT_MAIN_CLASS = "net.fabricmc.loader.impl.launch.knot.KnotClient";

// The Fabric profile's address for GAME_VERSION and FABRIC_LOADER_VERSION.
std::string fabric_profile_url(const Endpoints& endpoints);

// The Fabric loader: reports "Loader Fabric…", fetches the profile, then every library of its
// "libraries" with a string "name", in order, to libraries/<maven path>, from its "url" (a
// Maven root) or Fabric's Maven root, with exactly one "/" between root and path; appends each to
// `classpath`. A fresh download must match the library's "sha1"/"size" when given. Names whose
// path would leave the libraries directory are skipped. A failed library fails with
// "lib fabric <name>" around the cause (also for a coordinate without three parts). Returns the
// main class.
Result<std::string> install_fabric(const InstallContext& ctx, std::vector<fs::path>& classpath);

// The profile's main class, or DEFAULT_MAIN_CLASS.
std::string fabric_main_class(const Json& profile);
// The profile's libraries as steps of a batch, as install_fabric fetches them; `profile` and
// `classpath` must outlive them.
StepList fabric_library_steps(const InstallContext& ctx, const Json& profile, std::vector<fs::path>& classpath);

}  // namespace torvane
