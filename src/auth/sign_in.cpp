#include "auth/sign_in.h"

#include "auth/stored.h"
#include "auth/token_chain.h"
#include "auth/token_renewal.h"

namespace torvane {

Result<Json> microsoft_login(Shell& shell, const SignInContext& ctx, std::chrono::milliseconds limit) {
    AuthRedirect redirect = TRY(wait_for_authorization(shell, ctx.endpoints, limit));
    if (redirect.kind == AuthRedirect::Kind::Error) {
        return Error("Microsoft a refusé la connexion: " + redirect.value);
    }
    MsTokens tokens = TRY(exchange_code(ctx.client, ctx.endpoints, redirect.value));
    Account account = TRY(login_chain(ctx.client, ctx.endpoints, tokens.access_token));
    // Signed in for this run even when the record cannot be written: only the next start suffers.
    (void)save_stored(ctx.root, tokens.refresh_token, account);
    Json profile = profile_json(account);
    ctx.slot.set(std::move(account));
    return profile;
}

Json silent_login(const SignInContext& ctx) {
    auto account = renew_sign_in(ctx);
    return account ? profile_json(*account) : Json(nullptr);
}

void logout(const fs::path& root, AccountSlot& slot) {
    std::error_code ignored;
    fs::remove(auth_path(root), ignored);
    slot.set(std::nullopt);
}

}  // namespace torvane
