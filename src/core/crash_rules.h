#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvane {

// What a crash is known to come from, found by a fixed rule in what the game left behind.
struct CrashCause {
    std::string id;       // "out_of_memory", "heap_reservation", "mod_resolution", "opengl", "disk_full", "java_version"
    std::string message;  // one French sentence for the player
    // mod_resolution: the mods the loader named (display names, then ids of missing ones), in
    // order of appearance, at most 10.
    std::vector<std::string> mods;
};

// One rule of the table: a fixed text that must appear in a line, then the pattern the whole
// line must match (ECMAScript). Rules are tried in table order, each over every line; the first
// that matches a line gives the cause.
struct CrashRule {
    const char* id;
    const char* needle;
    const char* pattern;
    const char* message;
};
const std::vector<CrashRule>& crash_rules();

// The cause of the first rule that matches a line of `text` (the end of the game's output, its
// crash report, the JVM's fatal error log, one after another); nothing when none does: a log
// that matches no rule gets no diagnosis.
std::optional<CrashCause> match_crash_rules(std::string_view text);

}  // namespace torvane
