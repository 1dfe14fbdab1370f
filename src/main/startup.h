#pragma once

#include <span>
#include <string_view>

#include "core/http_client.h"
#include "core/log.h"

namespace torvane {

// True when one argument (the program path included) is exactly "--selftest".
bool wants_selftest(std::span<char* const> argv);

// The HTTP client's options: the defaults, except a stall limit given in whole seconds (1 to
// 3600) by TORVANE_STALL_SECONDS, so tests of a server that stops sending end quickly; transfers
// are logged to `log`.
HttpClient::Options client_options_from_env(const Log& log);

}  // namespace torvane
