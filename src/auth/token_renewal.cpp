#include "auth/token_renewal.h"

#include "auth/stored.h"
#include "auth/token_chain.h"

namespace torvane {
namespace {

constexpr const char* NOT_SIGNED_IN = "Connecte-toi d'abord.";

}  // namespace

namespace {

bool good_for(const Account& account, std::chrono::seconds margin) {
    const auto now = std::chrono::system_clock::now();
    return account.expires_at > now && account.expires_at - now >= margin;
}

// The renewal of sign-in `session` with the stored refresh token. What it obtains is stored and
// put in the slot only while that sign-in lasts: after a sign-out (or another sign-in) it keeps
// nothing and the caller is told to sign in.
// REQUIRES: the caller has the slot's renewal turn.
Result<Account> renew_session(const SignInContext& ctx, uint64_t session) {
    std::optional<Stored> stored = load_stored(ctx.root);
    if (!stored) return Error(NOT_SIGNED_IN);
    MsTokens tokens = TRY(refresh_ms_token(ctx.client, ctx.endpoints, stored->refresh_token));
    Account account = TRY(login_chain(ctx.client, ctx.endpoints, tokens.access_token));
    // Signed in for this run even when the record cannot be written: only the next start suffers.
    const bool kept = ctx.slot.renew(session, account, [&] { (void)save_stored(ctx.root, tokens.refresh_token, account); });
    if (!kept) return Error(NOT_SIGNED_IN);
    return account;
}

}  // namespace

Result<Account> renew_sign_in(const SignInContext& ctx) {
    const uint64_t session = ctx.slot.session().id;
    std::lock_guard turn(ctx.slot.renewal_turn());
    return renew_session(ctx, session);
}

Result<Account> account_for_play(const SignInContext& ctx, std::chrono::seconds margin) {
    AccountSlot::Session started = ctx.slot.session();
    if (!started.account) return Error(NOT_SIGNED_IN);
    if (good_for(*started.account, margin)) return std::move(*started.account);
    std::lock_guard turn(ctx.slot.renewal_turn());
    // While this play waited for its turn the player may have signed out, or another play renewed.
    AccountSlot::Session now = ctx.slot.session();
    if (now.id != started.id || !now.account) return Error(NOT_SIGNED_IN);
    if (good_for(*now.account, margin)) return std::move(*now.account);
    auto renewed = renew_session(ctx, started.id);
    // Microsoft out of reach while the current token still works: the game starts with it.
    if (!renewed && renewed.error().host_unavailable() && good_for(*now.account, std::chrono::seconds(0))) {
        ctx.client.options().log.error("token renewal failed, playing with the current token", renewed.error());
        return std::move(*now.account);
    }
    return renewed;
}

}  // namespace torvane
