#include "main/command_bodies.h"

namespace torvane {

Result<Json> cmd_play(CommandContext&, const CommandArgs&) { return Error("commande pas encore disponible"); }

}  // namespace torvane
