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
    // A new sign-in: renewals of the one before it keep nothing they finish afterwards.
    Json profile = profile_json(account);
    ctx.slot.sign_in(account, [&] { (void)save_stored(ctx.root, tokens.refresh_token, account); });
    return profile;
}

Json silent_login(const SignInContext& ctx) {
    auto account = renew_sign_in(ctx);
    return account ? profile_json(*account) : Json(nullptr);
}

void logout(const fs::path& root, AccountSlot& slot) {
    // The record goes under the slot's lock, so a renewal that finishes now writes it before (and
    // it is removed) or not at all.
    slot.sign_out([&] {
        std::error_code ignored;
        fs::remove(auth_path(root), ignored);
    });
}

}  // namespace torvane
