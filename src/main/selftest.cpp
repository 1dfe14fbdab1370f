#include "main/selftest.h"

#include <cstdio>

namespace torvane {

int run_selftest() {
    std::fputs("ERREUR: self-check pas encore disponible\n", stderr);
    return 1;
}

}  // namespace torvane
