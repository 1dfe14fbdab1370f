#include "main/command_bodies.h"

namespace torvane {

Result<Json> cmd_game_state(CommandContext&, const CommandArgs&) { return Error("commande pas encore disponible"); }

Result<Json> cmd_check_updates(CommandContext&, const CommandArgs&) { return Error("commande pas encore disponible"); }

}  // namespace torvane
