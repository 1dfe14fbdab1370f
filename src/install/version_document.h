#pragma once

#include <string>
#include <string_view>

#include "core/download_batch.h"
#include "core/json.h"
#include "install/install_context.h"

namespace torvane {

// The address of `version`'s document in the version manifest: the "url" of the first element
// of "versions" whose "id" is exactly `version`. Fails with "version <version> introuvable chez
// Mojang" when "versions" is not an array, no element matches, or the first match has no "url";
// later elements with the same id are never looked at.
Result<std::string> version_document_url(const Json& manifest, std::string_view version);

// The client jar: "downloads"."client"."url" of the version document to
// versions/<GAME_VERSION>/<GAME_VERSION>.jar, checked against the document's "sha1" and "size"
// when freshly downloaded. Fails with "client url manquante" (before any report or request) when
// the document gives no address. Returns the jar's path.
Result<fs::path> install_client(const InstallContext& ctx, const Json& version_document);
// install_client as one step of a batch: reports "Client Minecraft…" at its turn and fetches the
// jar, whose path it sets in `jar` at once. "client url manquante" fails the step, unreported.
StepList client_steps(const InstallContext& ctx, const Json& version_document, fs::path& jar);

}  // namespace torvane
