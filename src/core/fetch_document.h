#pragma once

#include <string>

#include "core/error.h"
#include "core/http_client.h"
#include "core/json.h"

namespace torvane {

// GETs `url` and parses the body as strict JSON. Errors: the transport error; "HTTP status …
// for url (…)" for 400–599; "error decoding response body for url (…)" whose cause is the JSON
// reader's message with its line and column.
Result<Json> fetch_json(const HttpClient& client, const std::string& url);

// The error fetch_document returns when a body is not the expected document.
Error decoding_error(const std::string& url, Error cause);

// fetch_json, then `decode` (a record's strict decoder). A decoder's failure is reported as a
// decoding error too.
template <class Decode>
auto fetch_document(const HttpClient& client, const std::string& url, Decode decode) -> decltype(decode(Json())) {
    Json json = TRY(fetch_json(client, url));
    auto record = decode(json);
    if (!record) return decoding_error(url, std::move(record).error());
    return record;
}

}  // namespace torvane
