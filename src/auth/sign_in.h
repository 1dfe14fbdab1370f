#pragma once

#include <chrono>

#include "auth/account.h"
#include "auth/authorization.h"
#include "core/endpoints.h"
#include "core/error.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/paths.h"
#include "shell/shell.h"

namespace torvane {

// What a sign-in works with. `root` is the data root holding "auth.json".
struct SignInContext {
    const HttpClient& client;
    const Endpoints& endpoints;
    AccountSlot& slot;
    fs::path root;
};

// The interactive sign-in: the Microsoft window through `shell` (waiting at most `limit` for
// its redirect), the code exchange and the chain. On success writes "auth.json", then fills the
// slot, then answers the profile {"name","uuid"}; on failure changes neither and fails with the
// one text to show the player. Blocks the calling thread.
Result<Json> microsoft_login(Shell& shell, const SignInContext& ctx,
                             std::chrono::milliseconds limit = LOGIN_TIME_LIMIT);

// Signs in again with the stored refresh token, without a window. Answers the profile, or null
// whenever anything goes wrong (no record: no request at all). Never fails. On success rewrites
// "auth.json" with the newest refresh token and fills the slot.
Json silent_login(const SignInContext& ctx);

// Forgets the account: removes "auth.json" and empties the slot. Never fails.
void logout(const fs::path& root, AccountSlot& slot);

}  // namespace torvane
