#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http_client.h"

namespace torvane::publish {

// Where the tool reads a published document from: a local file, or an http(s) address fetched with
// the launcher's HTTP client (made on first use, so a local run starts no network thread).
class DocumentSource {
public:
    static bool is_url(std::string_view file_or_url);

    // The bytes of a file or of an answer (a status from 400 up is an error).
    Result<std::string> read_required(const std::string& file_or_url);

    // The client, created on first use.
    Result<HttpClient*> client();

private:
    std::unique_ptr<HttpClient> m_client;
};

}  // namespace torvane::publish
