/*
 * Reports on standard error that no window exists, and returns 101.
 */
#include <cstdio>

#include "main/window_module_loader.h"

namespace torvane {

int run_windowed(AppState&) {
    std::fputs("erreur au lancement du launcher: this build has no window\n", stderr);
    return 101;
}

}  // namespace torvane
