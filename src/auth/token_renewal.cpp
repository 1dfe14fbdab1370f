#include "auth/token_renewal.h"

#include "auth/stored.h"
#include "auth/token_chain.h"

namespace torvane {
namespace {

constexpr const char* NOT_SIGNED_IN = "Connecte-toi d'abord.";

}  // namespace

Result<Account> renew_sign_in(const SignInContext& ctx) {
    std::optional<Stored> stored = load_stored(ctx.root);
    if (!stored) return Error(NOT_SIGNED_IN);
    MsTokens tokens = TRY(refresh_ms_token(ctx.client, ctx.endpoints, stored->refresh_token));
    Account account = TRY(login_chain(ctx.client, ctx.endpoints, tokens.access_token));
    // Signed in for this run even when the record cannot be written: only the next start suffers.
    (void)save_stored(ctx.root, tokens.refresh_token, account);
    ctx.slot.set(account);
    return account;
}

Result<Account> account_for_play(const SignInContext& ctx, std::chrono::seconds margin) {
    std::optional<Account> account = ctx.slot.get();
    if (!account) return Error(NOT_SIGNED_IN);
    const auto now = std::chrono::system_clock::now();
    if (account->expires_at > now && account->expires_at - now >= margin) return std::move(*account);
    return renew_sign_in(ctx);
}

}  // namespace torvane
