/*
 * Declares the functions that command_table() stores as plain pointers, which is why they share
 * the one CommandBody signature. When reached through CommandHandler, they get arguments already
 * checked by extract_args, and what they return, or an exception derived from std::exception that
 * they throw, becomes the answer to the page.
 */
#pragma once

#include "main/commands.h"

// The bodies behind the command table, each defined beside the work it does.
namespace torvane {

Result<Json> cmd_get_config(CommandContext&, const CommandArgs&);
Result<Json> cmd_set_config(CommandContext&, const CommandArgs&);
Result<Json> cmd_logout(CommandContext&, const CommandArgs&);
Result<Json> cmd_silent_login(CommandContext&, const CommandArgs&);
Result<Json> cmd_microsoft_login(CommandContext&, const CommandArgs&);
Result<Json> cmd_get_servers(CommandContext&, const CommandArgs&);
Result<Json> cmd_game_state(CommandContext&, const CommandArgs&);
Result<Json> cmd_check_updates(CommandContext&, const CommandArgs&);
Result<Json> cmd_app_state(CommandContext&, const CommandArgs&);
Result<Json> cmd_play(CommandContext&, const CommandArgs&);
Result<Json> cmd_app_play(CommandContext&, const CommandArgs&);
Result<Json> cmd_crash_report(CommandContext&, const CommandArgs&);
Result<Json> cmd_copy_crash_report(CommandContext&, const CommandArgs&);
Result<Json> cmd_open_logs(CommandContext&, const CommandArgs&);

}  // namespace torvane
