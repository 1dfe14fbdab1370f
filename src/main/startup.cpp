/*
 * Turns the command line and the environment into startup choices: a start mode, the texts for the
 * version and the usage, and the HTTP client's options. The functions share no state, and
 * start_mode() prints nothing, so acting on the mode is left to its caller. A stall limit that
 * does not parse is passed over without a message.
 */
#include "main/startup.h"

#include <cstdlib>

#include "main/app_info.h"
#include "trust/trusted_keys.h"

namespace torvane {

StartMode start_mode(std::span<char* const> argv) {
    bool help = false, version = false;
    for (const char* arg : argv) {
        if (arg == nullptr) continue;
        std::string_view a(arg);
        // Returns at once, while the other two switches are only noted until the loop ends, so
        // "--version --help" gives Help in either order.
        if (a == "--selftest") return StartMode::Selftest;
        help = help || a == "--help";
        version = version || a == "--version";
    }
    if (help) return StartMode::Help;
    if (version) return StartMode::Version;
    return StartMode::Window;
}

std::string version_text() {
    // A build with the tests that pins no key still checks signatures against the keys of
    // TORVANE_TRUSTED_KEYS when it is set: it is then no unsigned build.
    if (!TrustedKeys::build_pins_keys() && extra_trusted_keys_file()) {
        return std::string(PRODUCT_NAME) + " " + PRODUCT_VERSION + " (test build: keys of TORVANE_TRUSTED_KEYS enforced)\n";
    }
    return std::string(PRODUCT_NAME) + " " + PRODUCT_VERSION_LABEL + "\n";
}

std::string help_text() {
    return std::string("Utilisation : torvane-launcher [OPTION]\n"
                       "Ouvre la fenêtre du launcher Torvane (une seule à la fois : un second lancement\n"
                       "ramène la fenêtre ouverte au premier plan).\n"
                       "\n"
                       "Options :\n"
                       "  --selftest  installe le jeu et le pack de mods sans fenêtre, puis affiche un rapport\n"
                       "  --version   affiche la version et quitte\n"
                       "  --help      affiche cette aide et quitte\n");
}

HttpClient::Options client_options_from_env(const Log& log) {
    HttpClient::Options options;
    options.log = log;
    if (const char* text = std::getenv("TORVANE_STALL_SECONDS")) {
        char* end = nullptr;
        const long seconds = std::strtol(text, &end, 10);
        // The whole text must be a number: "90" is taken, "90s" leaves end at the s, an empty text
        // leaves end at its start, and a value too big for long is clamped by strtol and fails the
        // upper bound.
        if (end != text && *end == '\0' && seconds >= 1 && seconds <= 3600) options.stall_timeout_seconds = seconds;
    }
    return options;
}

}  // namespace torvane
