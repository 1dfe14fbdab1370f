#include "main/command_bodies.h"

namespace torvane {

Result<Json> cmd_logout(CommandContext&, const CommandArgs&) { return Error("commande pas encore disponible"); }

Result<Json> cmd_silent_login(CommandContext&, const CommandArgs&) { return Error("commande pas encore disponible"); }

Result<Json> cmd_microsoft_login(CommandContext&, const CommandArgs&) { return Error("commande pas encore disponible"); }

}  // namespace torvane
