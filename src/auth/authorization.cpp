#include "auth/authorization.h"

#include "auth/oauth.h"

namespace torvane {

WindowSpec login_window_spec(std::string url) {
    return WindowSpec{
        .label = LOGIN_WINDOW_LABEL,
        .url = std::move(url),
        .title = "Connexion Microsoft",
        .width = 520,
        .height = 720,
        .centred = true,
    };
}

AuthAnswer::AuthAnswer() : m_sender(std::in_place) {}

bool AuthAnswer::send(AuthRedirect redirect) {
    std::optional<std::promise<AuthRedirect>> sender;
    {
        std::lock_guard lock(m_mutex);
        sender.swap(m_sender);
    }
    if (!sender) return false;
    sender->set_value(std::move(redirect));
    return true;
}

std::optional<AuthRedirect> match_redirect(std::string_view redirect, std::string_view url) {
    if (!url.starts_with(redirect)) return std::nullopt;
    std::string_view rest = url.substr(redirect.size());
    if (!rest.starts_with('?')) return std::nullopt;
    rest.remove_prefix(1);

    std::optional<std::string_view> code, error;
    while (true) {
        size_t amp = rest.find('&');
        std::string_view piece = rest.substr(0, amp);
        if (size_t eq = piece.find('='); eq != std::string_view::npos) {
            std::string_view key = piece.substr(0, eq);
            std::string_view value = piece.substr(eq + 1);
            if (key == "code") code = value;
            if (key == "error") error = value;
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    if (code) return AuthRedirect{AuthRedirect::Kind::Code, std::string(*code)};
    if (error) return AuthRedirect{AuthRedirect::Kind::Error, std::string(*error)};
    return std::nullopt;
}

NavigationWatcher redirect_watcher(std::string redirect, std::shared_ptr<AuthAnswer> answer) {
    return [redirect = std::move(redirect), answer = std::move(answer)](const std::string& url) {
        std::optional<AuthRedirect> found = match_redirect(redirect, url);
        if (!found) return true;
        // A later redirect (the page reloaded, the user came back) is cancelled without a word.
        answer->send(std::move(*found));
        return false;
    };
}

namespace {

// A URL the window can load: http or https with a host. The authorization URL is built from our
// own endpoints, so this only catches a malformed override.
bool loadable_url(std::string_view url) {
    for (std::string_view scheme : {"https://", "http://"}) {
        if (url.starts_with(scheme)) {
            std::string_view rest = url.substr(scheme.size());
            return !rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#';
        }
    }
    return false;
}

}  // namespace

Result<AuthRedirect> wait_for_authorization(Shell& shell, const Endpoints& endpoints,
                                            std::chrono::milliseconds limit) {
    // The sign-in keeps its own reference for the whole wait: closing the window by hand drops
    // only the watcher's, so the wait goes on until the limit.
    auto answer = std::make_shared<AuthAnswer>();
    std::future<AuthRedirect> receiver = answer->receiver();
    std::string url = build_authorize_url(endpoints);

    shell.run_on_ui([&shell, url, watcher = redirect_watcher(redirect_uri(endpoints), answer)]() mutable {
        if (!loadable_url(url)) return;
        shell.open_window(login_window_spec(url), std::move(watcher));
    });

    std::optional<AuthRedirect> outcome;
    if (receiver.wait_for(limit) == std::future_status::ready) {
        try {
            outcome = receiver.get();
        } catch (const std::future_error&) {
            // Every sender dropped: the channel closed without an answer.
        }
    }

    shell.run_on_ui([&shell] { shell.close_window(LOGIN_WINDOW_LABEL); });

    if (!outcome) return Error("Connexion annulée.");
    return std::move(*outcome);
}

}  // namespace torvane
