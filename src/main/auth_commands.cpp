#include <cstdlib>
#include <string>

#include "auth/sign_in.h"
#include "main/command_bodies.h"

namespace torvane {
namespace {

// TORVANE_LOGIN_TIMEOUT_SECONDS (a positive whole number) shortens or lengthens the wait for the
// sign-in window's redirect, for tests and automation; otherwise the usual limit.
std::chrono::milliseconds login_time_limit() {
    const char* text = std::getenv("TORVANE_LOGIN_TIMEOUT_SECONDS");
    if (text == nullptr || *text == '\0') return LOGIN_TIME_LIMIT;
    char* end = nullptr;
    unsigned long seconds = std::strtoul(text, &end, 10);
    if (*end != '\0' || seconds == 0 || seconds > 24ul * 3600 || text[0] == '-') return LOGIN_TIME_LIMIT;
    return std::chrono::seconds(seconds);
}

SignInContext sign_in_context(CommandContext& ctx) {
    return SignInContext{ctx.state.client, ctx.state.endpoints, ctx.state.account, data_root(ctx.state.platform)};
}

}  // namespace

Result<Json> cmd_logout(CommandContext& ctx, const CommandArgs&) {
    logout(data_root(ctx.state.platform), ctx.state.account);
    return Json(nullptr);
}

Result<Json> cmd_silent_login(CommandContext& ctx, const CommandArgs&) { return silent_login(sign_in_context(ctx)); }

Result<Json> cmd_microsoft_login(CommandContext& ctx, const CommandArgs&) {
    return microsoft_login(ctx.shell, sign_in_context(ctx), login_time_limit());
}

}  // namespace torvane
