/*
 * Sets up a GET route that fails a given number of times in given ways and then delivers its body,
 * for testing how a client retries and resumes. serve_flaky numbers the requests with a shared
 * counter: a number inside the failure list picks that failure, a later one gets the real answer.
 * Failures are either a plain error status or a body that breaks off halfway. The real answer is
 * the rest of the body when a Range request carries a matching validator, else the whole of it.
 */
#include "fakes/flaky_route.h"

#include <atomic>
#include <memory>
#include <thread>

namespace torvane::fakes {

// Status404 is left out because it does not pass with time. The list is static, so the reference
// stays valid.
const std::vector<Failure>& transient_failures() {
    static const std::vector<Failure> list = {Failure::Status408, Failure::Status425, Failure::Status429,
                                              Failure::Status500, Failure::Status502, Failure::Status503,
                                              Failure::Status504, Failure::Reset,     Failure::Stall};
    return list;
}

namespace {

// 0 means the failure has no status of its own and happens in the middle of the body; serve_flaky
// branches on that.
int status_of(Failure failure) {
    switch (failure) {
        case Failure::Status408: return 408;
        case Failure::Status425: return 425;
        case Failure::Status429: return 429;
        case Failure::Status500: return 500;
        case Failure::Status502: return 502;
        case Failure::Status503: return 503;
        case Failure::Status504: return 504;
        case Failure::Status404: return 404;
        case Failure::Reset:
        case Failure::Stall: return 0;
    }
    return 0;
}

}  // namespace

const char* failure_name(Failure failure) {
    switch (failure) {
        case Failure::Status408: return "408";
        case Failure::Status425: return "425";
        case Failure::Status429: return "429";
        case Failure::Status500: return "500";
        case Failure::Status502: return "502";
        case Failure::Status503: return "503";
        case Failure::Status504: return "504";
        case Failure::Status404: return "404";
        case Failure::Reset: return "connection reset mid-body";
        case Failure::Stall: return "stalled mid-body";
    }
    return "";
}

// Each text stops before the part that varies from run to run, such as the address after "for url
// (", so a test can search for it in a longer message.
const char* failure_text(Failure failure) {
    switch (failure) {
        case Failure::Status408: return "HTTP status client error (408) for url (";
        case Failure::Status425: return "HTTP status client error (425) for url (";
        case Failure::Status429: return "HTTP status client error (429) for url (";
        case Failure::Status500: return "HTTP status server error (500) for url (";
        case Failure::Status502: return "HTTP status server error (502) for url (";
        case Failure::Status503: return "HTTP status server error (503) for url (";
        case Failure::Status504: return "HTTP status server error (504) for url (";
        case Failure::Status404: return "HTTP status client error (404) for url (";
        case Failure::Reset: return "transfer closed with ";
        case Failure::Stall: return "Operation too slow.";
    }
    return "";
}

void serve_flaky(FakeServer& server, const std::string& path, std::string body, std::vector<Failure> failures,
                 FlakyOptions options) {
    auto shared = std::make_shared<const std::string>(std::move(body));
    // The handler is copied for each request, so the counter lives behind a shared pointer; a
    // plain member of the closure would start from the same value in every copy.
    auto answered = std::make_shared<std::atomic<size_t>>(0);
    server.route("GET", path, [shared, answered, failures = std::move(failures), options](const httplib::Request& req,
                                                                                        httplib::Response& res) {
        // The ranges are answered here, never by the server library on its own.
        const_cast<httplib::Request&>(req).ranges.clear();
        if (options.etag) res.set_header("ETag", *options.etag);
        if (options.last_modified) res.set_header("Last-Modified", *options.last_modified);
        // The atomic step gives parallel requests different numbers, so each failure is used
        // exactly once. With two failures listed, requests 0 and 1 fail and those from 2 on
        // succeed.
        const size_t n = answered->fetch_add(1);
        if (n < failures.size()) {
            const Failure failure = failures[n];
            if (const int status = status_of(failure); status != 0) {
                res.status = status;
                if (options.retry_after) res.set_header("Retry-After", *options.retry_after);
                res.set_content("not now", "text/plain");
                return;
            }
            const std::chrono::milliseconds stall = failure == Failure::Stall ? options.stall : std::chrono::milliseconds(0);
            // Announces the full size but sends half. For a 10-byte body the first call writes
            // bytes 0 to 4; the next, at offset 5, waits for the stall, if there is one, and drops
            // the connection. The client's Range header has no effect on this answer.
            res.set_content_provider(shared->size(), "application/octet-stream",
                                     [shared, stall](size_t offset, size_t, httplib::DataSink& sink) {
                                         const size_t half = shared->size() / 2;
                                         if (offset >= half) {
                                             // The sleep comes after the first half has been
                                             // written, so the client has data in hand when the
                                             // silence starts. It occupies a server worker
                                             // meanwhile.
                                             std::this_thread::sleep_for(stall);
                                             return false;  // drop the connection
                                         }
                                         return sink.write(shared->data() + offset, half - offset);
                                     });
            return;
        }
        // The rest of the body, when asked for under the validator it was sent with.
        const std::string range = req.get_header_value("Range");
        const std::string if_range = req.get_header_value("If-Range");
        // A validator that is not set in the options never matches. Without a match the whole body
        // is sent, so a client does not join pieces of two different versions.
        const bool validator_matches = (options.etag && if_range == *options.etag) ||
                                       (options.last_modified && if_range == *options.last_modified);
        if (options.ranges && range.starts_with("bytes=") && validator_matches) {
            // From "bytes=5-" the parser gets "5-" and stops at the dash, giving 5. An end
            // position after the dash is ignored; the answer runs to the end of the body.
            const size_t from = std::stoull(range.substr(6));
            // A start at or past the end falls through to the full 200 answer.
            if (from < shared->size()) {
                res.status = 206;
                // Positions are inclusive: a 10-byte body resumed at 5 gives "bytes 5-9/10".
                res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                    std::to_string(shared->size() - 1) + "/" +
                                                    std::to_string(shared->size()));
                res.set_content(shared->substr(from), "application/octet-stream");
                return;
            }
        }
        res.status = 200;
        res.set_content(*shared, "application/octet-stream");
    });
}

}  // namespace torvane::fakes
