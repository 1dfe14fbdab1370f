#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace torvane {

// A failure: a display message and an optional chain of causes. Commands show `message` alone;
// the self-check prints the whole chain joined by ": ".
struct Error {
    std::string message;
    std::shared_ptr<const Error> cause;

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}
    Error(std::string msg, Error inner)
        : message(std::move(msg)), cause(std::make_shared<const Error>(std::move(inner))) {}

    // How many bytes at the end of `message` quote what a service answered, which may echo a
    // secret it was sent: the player sees them, the support log never holds them.
    size_t quoted_answer_bytes = 0;

    // How a request failed, set where it fails (an error that wraps it keeps it among its
    // causes): the HTTP status that failed it (0: none), and `unreachable` for a host that could
    // not be reached or stopped answering (connection refused, reset or timed out, a stalled
    // transfer, an answer cut short).
    long http_status = 0;
    bool unreachable = false;
    // This error or one of its causes says its host is out of service for now: unreachable, or
    // an HTTP status of 500 or above. Never a 4xx, a refused signature or digest, a local failure.
    bool host_unavailable() const;

    // "message: cause: cause…"
    std::string chain() const;
    // chain() with every quoted answer left out: what the support log holds.
    std::string chain_for_log() const;
    // `text` followed by `answer`, an excerpt of a service's answer.
    static Error quoting_answer(std::string text, std::string_view answer);

    // Wraps this error as the cause of a new one carrying `context`.
    Error wrap(std::string context) const& { return Error(std::move(context), *this); }
    Error wrap(std::string context) && { return Error(std::move(context), std::move(*this)); }

    // errno-style failure of an OS call: "<op> <path>: <strerror> (os error N)".
    static Error from_errno(std::string_view op, std::string_view path, int error_number);
    static Error from_errc(std::string_view op, std::string_view path, const std::error_code& ec);

private:
    std::string loggable_message() const;
};

template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using std::expected<T, Error>::expected;
    Result(Error e) : std::expected<T, Error>(std::unexpected(std::move(e))) {}
};

template <>
class [[nodiscard]] Result<void> : public std::expected<void, Error> {
public:
    using std::expected<void, Error>::expected;
    Result(Error e) : std::expected<void, Error>(std::unexpected(std::move(e))) {}
};

inline Result<void> ok() { return {}; }

}  // namespace torvane

#define TORVANE_CONCAT_INNER(a, b) a##b
#define TORVANE_CONCAT(a, b) TORVANE_CONCAT_INNER(a, b)

// TRY(expr): evaluates a Result; returns its error from the enclosing function, else yields its value.
#define TRY(expr)                                                             \
    ({                                                                        \
        auto&& TORVANE_CONCAT(try_r_, __LINE__) = (expr);                     \
        if (!TORVANE_CONCAT(try_r_, __LINE__)) {                              \
            return ::torvane::Error(std::move(TORVANE_CONCAT(try_r_, __LINE__)).error()); \
        }                                                                     \
        std::move(*TORVANE_CONCAT(try_r_, __LINE__));                         \
    })

// TRY_VOID(expr): as TRY for Result<void>.
#define TRY_VOID(expr)                                                        \
    do {                                                                      \
        auto&& TORVANE_CONCAT(try_v_, __LINE__) = (expr);                     \
        if (!TORVANE_CONCAT(try_v_, __LINE__)) {                              \
            return ::torvane::Error(std::move(TORVANE_CONCAT(try_v_, __LINE__)).error()); \
        }                                                                     \
    } while (0)
