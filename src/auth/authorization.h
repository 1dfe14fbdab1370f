#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/endpoints.h"
#include "core/error.h"
#include "shell/shell.h"

namespace torvane {

// What the redirect watcher took out of the desktop redirect: the authorization code, or the
// error Microsoft reported, as they stand in the URL (never percent-decoded).
struct AuthRedirect {
    enum class Kind { Code, Error };
    Kind kind;
    std::string value;

    bool operator==(const AuthRedirect&) const = default;
};

// How long the sign-in waits for the redirect.
inline constexpr std::chrono::seconds LOGIN_TIME_LIMIT{300};
// The failure of a sign-in that got no answer: time limit reached, or window closed by hand.
inline constexpr const char* LOGIN_CANCELLED = "Connexion annulée.";

// The sign-in window: label "ms-login", title "Connexion Microsoft", 520 × 720, centred.
inline constexpr const char* LOGIN_WINDOW_LABEL = "ms-login";
WindowSpec login_window_spec(std::string url);

// The sending end of a one-shot answer, shared by the waiting sign-in and the window's watchers:
// the redirect, or the failure that ended the window without one. Thread-safe; the mutex is held
// only to take the sender out, so at most one answer is sent.
class AuthAnswer {
public:
    AuthAnswer();
    // The receiving end; call once, before sharing the record.
    std::future<Result<AuthRedirect>> receiver() { return m_sender->get_future(); }
    // Sends `outcome` unless an answer was sent already; true when it was sent.
    bool send(Result<AuthRedirect> outcome);

private:
    std::mutex m_mutex;
    std::optional<std::promise<Result<AuthRedirect>>> m_sender;
};

// Reads one navigation of the sign-in window. nullopt lets the navigation load: `url` does not
// start with `redirect` (exact byte prefix), no '?' follows it, or the query holds neither "code"
// nor "error". Otherwise the code wins over an error; a later key replaces an earlier one.
std::optional<AuthRedirect> match_redirect(std::string_view redirect, std::string_view url);

// The navigation watcher of the sign-in window: cancels every redirect that carries a code or
// an error, sending the first one through `answer`; lets every other navigation load.
NavigationWatcher redirect_watcher(std::string redirect, std::shared_ptr<AuthAnswer> answer);

// Everything the sign-in window reports: its redirects (as redirect_watcher), the user closing it
// ("Connexion annulée.") and a page that cannot load ("Impossible d'ouvrir la page de connexion
// Microsoft : " followed by the web view's error), each sent through `answer`.
WindowWatch sign_in_window_watch(std::string redirect, std::shared_ptr<AuthAnswer> answer);

// Opens the sign-in window on the authorization page through `shell`, waits at most `limit` for
// the redirect, then closes the window whatever happened. Fails with "Connexion annulée." when
// the time runs out or the user closes the window, and with "Impossible d'ouvrir la page de
// connexion Microsoft : …" when its page cannot load. Blocks the calling thread (never call it on
// the UI thread).
Result<AuthRedirect> wait_for_authorization(Shell& shell, const Endpoints& endpoints,
                                            std::chrono::milliseconds limit = LOGIN_TIME_LIMIT);

}  // namespace torvane
