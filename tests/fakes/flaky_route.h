#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_server.h"

namespace torvane::fakes {

// How one answer of a flaky route fails.
enum class Failure {
    Status408,
    Status425,
    Status429,
    Status500,
    Status502,
    Status503,
    Status504,
    Status404,  // not transient: never tried again
    Reset,      // the head and half the body, then the connection drops
    Stall,      // the head and half the body, then nothing for `stall` (past the client's window)
};

// The failures that pass with time, each once.
const std::vector<Failure>& transient_failures();
const char* failure_name(Failure failure);
// The part of the client's error text that names the failure once its tries are used.
const char* failure_text(Failure failure);

struct FlakyOptions {
    // Sent with every answer; a client that resumes sends it back in If-Range.
    std::optional<std::string> etag = "\"v1\"";
    std::optional<std::string> last_modified;
    // Answer a Range request whose If-Range matches with 206 and the rest of the body; when
    // false the whole body comes with 200, as from a server without ranges.
    bool ranges = true;
    // Sent with the failing statuses.
    std::optional<std::string> retry_after;
    std::chrono::milliseconds stall{3000};
};

// Serves `body` at GET `path`: the first requests fail as `failures` lists (one each, in order),
// the later ones answer. Replaces any route of `path`.
void serve_flaky(FakeServer& server, const std::string& path, std::string body, std::vector<Failure> failures,
                 FlakyOptions options = {});

}  // namespace torvane::fakes
