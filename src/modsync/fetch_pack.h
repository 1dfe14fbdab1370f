#pragma once

#include "core/endpoints.h"
#include "core/error.h"
#include "core/http_client.h"
#include "modsync/pack.h"
#include "trust/signed_document.h"

namespace torvane {

// Where a failed manifest fetch stopped: before an answer came (transport failure or an error
// status), or while its body was read or decoded.
// Signature: the manifest came but was refused by its signature, sequence or expiry.
enum class PackFetchStage { Request, Body, Signature };

// GETs the pack manifest (endpoints.pack_url()) and decodes it. Errors are those of
// fetch_document: the transport error, "HTTP status … for url (…)" for 400–599, and "error
// decoding response body for url (…)" caused by the JSON reader's or the decoder's text.
// When `trust` is enforced (a build that trusts keys), the manifest is accepted only through
// verify_document (trust/signed_document.h) as pack_document(), decoded completely before its
// sequence is recorded: a refusal is its French text.
// `failed_at`, when given, is set on failure. Thread-safe; blocks.
Result<Pack> fetch_pack(const HttpClient& client, const Endpoints& endpoints, const DocumentTrust& trust,
                        PackFetchStage* failed_at = nullptr);

// How the pack manifest is named in the refusals of its signature.
inline constexpr const char* PACK_DOCUMENT = "Manifeste du pack";

// What a signed pack manifest must say it is: {"kind": "pack"}.
inline ExpectedDocument pack_document() { return {"pack", "", PACK_DOCUMENT}; }

}  // namespace torvane
