#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "core/error.h"
#include "publish/document_source.h"
#include "trust/signed_document.h"
#include "trust/trusted_keys.h"

namespace torvane::publish {

// The keys a check trusts: `public_key` (a .pub file or its base64 line) when given, else this
// build's, as the launcher takes them (those it pins and, in a build with the tests, those of
// TORVANE_TRUSTED_KEYS). A build without keys and no `public_key` cannot check anything: an error.
Result<std::shared_ptr<const TrustedKeys>> verification_keys(const std::optional<std::string>& public_key);

// Checks `body`, the document at `where` (a file or an address), against the signature beside it
// (`where` + ".minisig") with the launcher's key rules: unknown and revoked keys refused by name.
// Looks at nothing else; errors name `where`.
Result<SignedBy> verify_signature_beside(const std::string& where, const std::string& body, const TrustedKeys& keys,
                                         DocumentSource& source);

// Checks a published document (a file, or an address with its signature at address + ".minisig")
// with the launcher's own check, against verification_keys(public_key), and what sign checks of
// its kind (check_signable); for a pack manifest, also every file it lists (fetched from its
// address, or for a local manifest read from the output layout beside it) against its size, SHA-1
// and SHA-256, and the launcher's cap on a file. Reports each step to `out`.
Result<void> verify_published(const std::string& file_or_url, const std::optional<std::string>& public_key,
                              DocumentSource& source, std::ostream& out);

}  // namespace torvane::publish
