#include "publish/document_source.h"

#include <cerrno>

#include "core/files.h"

namespace torvane::publish {

bool DocumentSource::is_url(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

Result<HttpClient*> DocumentSource::client() {
    if (!m_client) m_client = std::make_unique<HttpClient>(TRY(HttpClient::create()));
    return m_client.get();
}

Result<std::string> DocumentSource::read_required(const std::string& where) {
    if (!is_url(where)) return read_file(where);
    HttpClient* http = TRY(client());
    HttpResponse response = TRY(http->get(where));
    // Checked before the body is handed over, so an error page is not returned as the document.
    TRY_VOID(check_status(response.status, where));
    return std::move(response.body);
}

}  // namespace torvane::publish
