/*
 * Fetches a URL in three steps, transport, status, then JSON parsing; the first step to fail
 * decides the error and the later ones do not run.
 */
#include "core/fetch_document.h"

namespace torvane {

Error decoding_error(const std::string& url, Error cause) {
    return Error("error decoding response body for url (" + url + ")", std::move(cause));
}

Result<Json> fetch_json(const HttpClient& client, const std::string& url) {
    HttpResponse response = TRY(client.get(url));
    TRY_VOID(check_status(response.status, url));
    auto json = parse_json(response.body);
    if (!json) return decoding_error(url, std::move(json).error());
    return std::move(*json);
}

}  // namespace torvane
