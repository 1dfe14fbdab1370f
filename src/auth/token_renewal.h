#pragma once

#include <chrono>

#include "auth/account.h"
#include "auth/sign_in.h"
#include "core/error.h"

namespace torvane {

// A game started with a token that dies during the session cannot join: a token that expires
// sooner than this is renewed before a start.
inline constexpr std::chrono::seconds TOKEN_RENEWAL_MARGIN = std::chrono::hours(1);

// The silent sign-in with the stored refresh token: refresh exchange, sign-in chain, then
// "auth.json" rewritten with the newest refresh token, then the slot filled; the new account.
// Fails with the exchange's or the chain's own text, changing neither file nor slot; without a
// stored record (nothing is sent) with "Connecte-toi d'abord.". Blocks the calling thread.
Result<Account> renew_sign_in(const SignInContext& ctx);

// The account to start a game with: a copy of the slot's when its token is good for at least
// `margin` more, else the account of renew_sign_in; when the renewal cannot reach its host (a
// transport failure or a 5xx) while the slot's token has not expired yet, that account all the
// same. "Connecte-toi d'abord." when the slot is empty.
Result<Account> account_for_play(const SignInContext& ctx, std::chrono::seconds margin = TOKEN_RENEWAL_MARGIN);

}  // namespace torvane
