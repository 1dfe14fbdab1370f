#include "main/command_bodies.h"

namespace torvane {

Result<Json> cmd_app_state(CommandContext&, const CommandArgs&) { return Error("commande pas encore disponible"); }

Result<Json> cmd_app_play(CommandContext&, const CommandArgs&) { return Error("commande pas encore disponible"); }

}  // namespace torvane
