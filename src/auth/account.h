#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace torvane {

// The signed-in Minecraft account, in memory only (the access token is never written to disk).
struct Account {
    std::string name;
    std::string uuid;
    std::string access_token;
    // When the services stop accepting `access_token` (the sign-in chain sets it from the
    // Minecraft login answer); by default never, for accounts made by hand.
    std::chrono::system_clock::time_point expires_at = std::chrono::system_clock::time_point::max();
};

// The account of the running launcher: empty at start, filled by a sign-in, emptied by logout.
// Each call locks for one copy, replacement or emptying only, with the write or removal of the
// sign-in record it goes with (a local file: never a network request).
//
// A sign-out must win over a renewal that is still on its way: every sign-in and sign-out starts
// a new session, and a renewal keeps what it obtained only while the session it began in lasts.
// Renewals take turns (renewal_turn), so each one starts from the refresh token the previous one
// stored, and an older refresh token is never stored over a newer one.
class AccountSlot {
public:
    struct Session {
        std::optional<Account> account;
        uint64_t id = 0;
    };

    std::optional<Account> get() const {
        std::lock_guard lock(m_mutex);
        return m_account;
    }
    // The account with the session it belongs to, read together.
    Session session() const {
        std::lock_guard lock(m_mutex);
        return Session{m_account, m_session};
    }
    // A new sign-in: `store` (the record's write), then the slot filled, in a new session.
    void sign_in(Account account, const std::function<void()>& store = {}) {
        std::lock_guard lock(m_mutex);
        if (store) store();
        m_account = std::move(account);
        ++m_session;
    }
    // A renewal begun in session `session`: as sign_in() in the same session while it lasts;
    // false, having run nothing and filled nothing, once a sign-out or a sign-in ended it.
    bool renew(uint64_t session, Account account, const std::function<void()>& store = {}) {
        std::lock_guard lock(m_mutex);
        if (session != m_session) return false;
        if (store) store();
        m_account = std::move(account);
        return true;
    }
    // A sign-out: `erase` (the record's removal), the slot emptied, a new session.
    void sign_out(const std::function<void()>& erase = {}) {
        std::lock_guard lock(m_mutex);
        if (erase) erase();
        m_account.reset();
        ++m_session;
    }
    // sign_in() or sign_out() without a record.
    void set(std::optional<Account> account) {
        if (account) {
            sign_in(std::move(*account));
        } else {
            sign_out();
        }
    }
    // Held by a renewal for its whole length, network requests included; sign-ins and sign-outs
    // never wait for it. Taken before the slot's own lock, never while holding it.
    std::mutex& renewal_turn() const { return m_renewal_turn; }

private:
    mutable std::mutex m_mutex;
    std::optional<Account> m_account;  // GUARDED_BY(m_mutex)
    uint64_t m_session = 0;            // GUARDED_BY(m_mutex)
    mutable std::mutex m_renewal_turn;
};

}  // namespace torvane
