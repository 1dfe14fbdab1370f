#pragma once

#include <chrono>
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
// Each call locks for one copy or replacement only.
class AccountSlot {
public:
    std::optional<Account> get() const {
        std::lock_guard lock(m_mutex);
        return m_account;
    }
    void set(std::optional<Account> account) {
        std::lock_guard lock(m_mutex);
        m_account = std::move(account);
    }

private:
    mutable std::mutex m_mutex;
    std::optional<Account> m_account;
};

}  // namespace torvane
