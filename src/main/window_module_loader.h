#pragma once

#include "main/app_state.h"

namespace torvane {

// Opens the launcher window on `state` and runs the event loop until it closes. Returns the exit
// status: 0 after a normal close or when a launcher already running in the session was brought to
// the front instead, 101 when the shell cannot start (the reason printed on standard error after
// "erreur au lancement du launcher").
int run_windowed(AppState& state);

}  // namespace torvane
