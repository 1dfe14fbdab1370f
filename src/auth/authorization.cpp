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

bool AuthAnswer::send(Result<AuthRedirect> outcome) {
    std::optional<std::promise<Result<AuthRedirect>>> sender;
    {
        std::lock_guard lock(m_mutex);
        sender.swap(m_sender);
    }
    if (!sender) return false;
    sender->set_value(std::move(outcome));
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

WindowWatch sign_in_window_watch(std::string redirect, std::shared_ptr<AuthAnswer> answer) {
    WindowWatch watch;
    watch.navigation = redirect_watcher(std::move(redirect), answer);
    // Nobody is left to answer in the window: end the wait now rather than at the time limit.
    watch.closed_by_user = [answer] { answer->send(Error(LOGIN_CANCELLED)); };
    watch.load_failed = [answer](const std::string& error) {
        answer->send(Error("Impossible d'ouvrir la page de connexion Microsoft : " + error));
    };
    return watch;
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
    // The sign-in keeps its own reference for the whole wait: a window that goes away without a
    // word (its watchers dropped) still ends the wait at the limit. Closing it by hand and a page
    // that cannot load answer through the watch at once.
    auto answer = std::make_shared<AuthAnswer>();
    std::future<Result<AuthRedirect>> receiver = answer->receiver();
    std::string url = build_authorize_url(endpoints);

    shell.run_on_ui([&shell, url, watch = sign_in_window_watch(redirect_uri(endpoints), answer)]() mutable {
        if (!loadable_url(url)) return;
        shell.open_window(login_window_spec(url), std::move(watch));
    });

    std::optional<Result<AuthRedirect>> outcome;
    if (receiver.wait_for(limit) == std::future_status::ready) {
        try {
            outcome = receiver.get();
        } catch (const std::future_error&) {
            // Every sender dropped: the channel closed without an answer.
        }
    }

    shell.run_on_ui([&shell] { shell.close_window(LOGIN_WINDOW_LABEL); });

    if (!outcome) return Error(LOGIN_CANCELLED);
    return std::move(*outcome);
}

}  // namespace torvane
