#pragma once

#include <optional>
#include <string>

#include "auth/account.h"
#include "core/error.h"
#include "core/json.h"
#include "core/paths.h"

namespace torvane {

// The sign-in record kept in "auth.json" under the data root, so the player stays signed in
// between runs. Only the refresh token is read back; the Minecraft access token is never stored.
struct Stored {
    std::string refresh_token;
    std::string name;
    std::string uuid;

    bool operator==(const Stored&) const = default;
};

// Writes {"refresh_token","name","uuid"} as compact JSON, replacing the file atomically. The file
// is created owner-only (0600) from its first byte and flushed before it replaces the old one.
// Creates the data directories first (their failure is ignored). Callers may ignore the result.
Result<void> save_stored(const fs::path& root, const std::string& refresh_token, const Account& account);

// The record, or nullopt when the file is absent, unreadable or not one JSON object whose
// three members are strings (other members are ignored).
std::optional<Stored> load_stored(const fs::path& root);

// What the page receives after a sign-in: {"name","uuid"}.
Json profile_json(const Account& account);

}  // namespace torvane
