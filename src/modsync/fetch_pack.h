#pragma once

#include "core/endpoints.h"
#include "core/error.h"
#include "core/http_client.h"
#include "modsync/pack.h"

namespace torvane {

// Where a failed manifest fetch stopped: before an answer came (transport failure or an error
// status), or while its body was read or decoded.
enum class PackFetchStage { Request, Body };

// GETs the pack manifest (endpoints.pack_url()) and decodes it. Errors are those of
// fetch_document: the transport error, "HTTP status … for url (…)" for 400–599, and "error
// decoding response body for url (…)" caused by the JSON reader's or the decoder's text.
// `failed_at`, when given, is set on failure. Thread-safe; blocks.
Result<Pack> fetch_pack(const HttpClient& client, const Endpoints& endpoints, PackFetchStage* failed_at = nullptr);

}  // namespace torvane
