/*
 * Renders failures as text and classifies them by walking the linked causes from the outermost
 * error inwards. The display text and the log text are built the same way, except that the log
 * text cuts quoted answers out of each link by its recorded byte count.
 */
#include "core/error.h"

#include <cstring>
#include <system_error>

namespace torvane {

std::string Error::chain() const {
    std::string out = message;
    for (const Error* e = cause.get(); e != nullptr; e = e->cause.get()) {
        out += ": ";
        out += e->message;
    }
    return out;
}

bool Error::host_unavailable() const {
    for (const Error* e = this; e != nullptr; e = e->cause.get()) {
        if (e->unreachable || e->http_status >= 500) return true;
    }
    return false;
}

std::string Error::loggable_message() const {
    if (quoted_answer_bytes == 0 || quoted_answer_bytes > message.size()) return message;
    // The quote is the tail of the message: "refused: abc" with 3 quoted bytes becomes "refused:
    // (answer not logged)".
    return message.substr(0, message.size() - quoted_answer_bytes) + "(answer not logged)";
}

std::string Error::chain_for_log() const {
    std::string out = loggable_message();
    for (const Error* e = cause.get(); e != nullptr; e = e->cause.get()) {
        out += ": ";
        out += e->loggable_message();
    }
    return out;
}

Error Error::quoting_answer(std::string text, std::string_view answer) {
    Error error(std::move(text) + std::string(answer));
    // Counted in bytes from the end, so the answer must stay the last thing appended.
    error.quoted_answer_bytes = answer.size();
    return error;
}

Error Error::from_errno(std::string_view op, std::string_view path, int error_number) {
    std::string msg(op);
    if (!path.empty()) {
        msg += " ";
        msg += path;
    }
    msg += ": ";
    msg += std::strerror(error_number);
    msg += " (os error " + std::to_string(error_number) + ")";
    return Error(std::move(msg));
}

Error Error::from_errc(std::string_view op, std::string_view path, const std::error_code& ec) {
    // Values of these two categories are errno numbers on POSIX. Other categories number their
    // errors their own way, so only their own message() can explain them.
    if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
        return from_errno(op, path, ec.value());
    }
    std::string msg(op);
    if (!path.empty()) {
        msg += " ";
        msg += path;
    }
    return Error(msg + ": " + ec.message());
}

}  // namespace torvane
