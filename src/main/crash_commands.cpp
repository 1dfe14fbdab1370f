/*
 * Answers requests about an entry's last start: its report as text, the same report on the
 * clipboard, or its folder opened. Each command first finds the start through last_start and
 * returns that error before it touches the shell. Both report commands share redacted_report, so
 * neither hands out the raw text.
 */
#include <cstdlib>

#include "auth/stored.h"
#include "core/log.h"
#include "main/command_bodies.h"
#include "main/crash_report.h"

namespace torvane {
namespace {

Result<StartRecord> last_start(CommandContext& ctx, const std::string& id) {
    auto start = ctx.state.starts->last(id);
    if (!start) return Error("Aucun lancement de cette entrée depuis l'ouverture du lanceur.");
    return std::move(*start);
}

// The report of the entry's last start, redacted as the support log is, and more.
Result<std::string> redacted_report(CommandContext& ctx, const std::string& id) {
    StartRecord start = TRY(last_start(ctx, id));
    // The text is built in full before it is redacted, so what comes from the attached files is
    // covered too.
    const std::string text = build_crash_report(start, ReportSources{ctx.state.platform, log_dir(ctx.state.platform)});
    ReportRedaction redaction;
    if (auto account = ctx.state.account.get()) redaction.secrets.push_back(account->access_token);
    if (auto stored = load_stored(data_root(ctx.state.platform))) redaction.secrets.push_back(stored->refresh_token);
    // Without HOME the home stays empty and paths are left as they are.
    if (const char* home = std::getenv("HOME")) redaction.home = home;
    return redact_report(text, redaction);
}

}  // namespace

Result<Json> cmd_crash_report(CommandContext& ctx, const CommandArgs& args) {
    return Json(TRY(redacted_report(ctx, args.string("id"))));
}

Result<Json> cmd_copy_crash_report(CommandContext& ctx, const CommandArgs& args) {
    ctx.shell.copy_to_clipboard(TRY(redacted_report(ctx, args.string("id"))));
    return Json(nullptr);
}

Result<Json> cmd_open_logs(CommandContext& ctx, const CommandArgs& args) {
    StartRecord start = TRY(last_start(ctx, args.string("id")));
    // A start with no kept output opens its working directory instead.
    const fs::path dir = start.output.empty() ? start.work_dir : start.output.parent_path();
    ctx.shell.open_folder(dir.string());
    return Json(nullptr);
}

}  // namespace torvane
