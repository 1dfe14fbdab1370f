/*
 * Reports on stderr that no window exists and returns 101.
 */
#include <cstdio>

#include "main/windowed.h"

namespace torvane {

int run_windowed(AppState&) {
    std::fputs("erreur au lancement du launcher: the window is not built yet\n", stderr);
    return 101;
}

}  // namespace torvane
