/*
 * Finds the cause of a crash by trying a fixed table of rules on the lines of a text.
 * match_crash_rules splits the text, then takes the rules in order and runs each over the lines: a
 * plain substring test first, the costlier regular expression only on lines that pass. A mod
 * resolution failure also collects the mods named anywhere in the text. The table and its compiled
 * patterns are built once, on first use, and the compiled form points into the table, which must
 * stay unchanged.
 */
#include "core/crash_rules.h"

#include <algorithm>
#include <regex>

namespace torvane {
namespace {

constexpr const char* OUT_OF_MEMORY = "Le jeu a manqué de mémoire.";
// Shared by the three heap_reservation rules, which recognise different wordings of the same
// cause.
constexpr const char* HEAP_RESERVATION =
    "Java n'a pas pu réserver la mémoire demandée : elle dépasse ce que cette machine peut donner.";
constexpr const char* MOD_RESOLUTION = "Le chargeur Fabric a refusé l'ensemble de mods.";
constexpr const char* OPENGL =
    "Le jeu n'a pas pu ouvrir l'affichage OpenGL : mets à jour le pilote de la carte graphique.";
constexpr const char* DISK_FULL = "Le disque est plein : libère de la place puis relance le jeu.";
constexpr const char* JAVA_VERSION = "La version de Java utilisée est trop ancienne pour le jeu.";

// A thrown exception starts its line (a stack trace, "Exception in thread", "Caused by"); a mod
// that merely names it in a message of its own does not.
#define THROWN R"(^\s*(?:Exception in thread "[^"]*" |Caused by: |Terminating due to )?)"
// Where a loader's own sentence starts: the line, a log prefix ("[main/ERROR]: "), an exception.
#define SAID R"((?:^|\]: |Exception: ))"

}  // namespace

// Order is priority: when a text satisfies several rules, the one higher in this table wins. A
// needle must be text that its pattern cannot match without, in the same case, or the rule would
// miss lines.
const std::vector<CrashRule>& crash_rules() {
    // The JVM that could not start comes first: nothing else of the game ran.
    static const std::vector<CrashRule> rules = {
        {"heap_reservation", "Could not reserve enough space for",
         R"(^(?:Error occurred during initialization of VM\s*)?Could not reserve enough space for (?:\d+KB )?object heap)",
         HEAP_RESERVATION},
        {"heap_reservation", "heap size", R"(^(?:Error: )?Invalid (?:maximum|initial) heap size: )", HEAP_RESERVATION},
        {"heap_reservation", "insufficient memory for the Java Runtime Environment",
         R"(^#? ?There is insufficient memory for the Java Runtime Environment to continue\.)", HEAP_RESERVATION},
        {"java_version", "UnsupportedClassVersionError", THROWN R"(java\.lang\.UnsupportedClassVersionError\b)",
         JAVA_VERSION},
        {"java_version", "has been compiled by a more recent version of the Java Runtime",
         R"(has been compiled by a more recent version of the Java Runtime \(class file version [0-9.]+\))",
         JAVA_VERSION},
        {"mod_resolution", "ncompatible mod", SAID R"((?:Incompatible mods found!|Incompatible mod set!))",
         MOD_RESOLUTION},
        {"mod_resolution", "Mod resolution",
         SAID R"(Mod resolution (?:failed|encountered an incompatible mod set!))", MOD_RESOLUTION},
        {"mod_resolution", "Some of your mods are incompatible",
         SAID R"(Some of your mods are incompatible with the game or each other!)", MOD_RESOLUTION},
        {"mod_resolution", "which is missing!", R"(^\s*- Mod '[^']+' \([^)]+\) \S+ requires .*, which is missing!)",
         MOD_RESOLUTION},
        {"disk_full", "No space left on device", R"((?:: |\()No space left on device\)?\s*$)", DISK_FULL},
        // "unable to create native thread" is no heap shortage: more heap would not help.
        {"out_of_memory", "java.lang.OutOfMemoryError",
         THROWN R"(java\.lang\.OutOfMemoryError(?:$|: (?!unable to create (?:new )?native thread)))", OUT_OF_MEMORY},
        // GLFW_API_UNAVAILABLE (65542) and GLFW_VERSION_UNAVAILABLE (65543): no usable context.
        {"opengl", "GLFW error", R"(GLFW error (?:before init: )?(?:\[0x1000[67]\]|6554[23]\b))", OPENGL},
        {"opengl", "6554", R"((?:^|\]: )\s*6554[23]: )", OPENGL},
        {"opengl", "Pixel format not accelerated", R"(Pixel format not accelerated)", OPENGL},
    };
    return rules;
}

#undef THROWN
#undef SAID

namespace {

// The pointer stays valid because crash_rules returns a static vector that is never modified.
struct CompiledRule {
    const CrashRule* rule;
    std::regex pattern;
};

const std::vector<CompiledRule>& compiled_rules() {
    static const std::vector<CompiledRule> compiled = [] {
        std::vector<CompiledRule> out;
        // Compiling is expensive, so it is done once for the whole process. A malformed pattern
        // throws std::regex_error here, on the first diagnosis, rather than at build time.
        for (const CrashRule& rule : crash_rules()) out.push_back({&rule, std::regex(rule.pattern)});
        return out;
    }();
    return compiled;
}

// The views point into the caller's text and are valid only as long as it is. A carriage return
// before the newline is dropped, so patterns ending in $ work on Windows line endings. For example
// "a\r\n\nb" gives "a", "" and "b"; a final newline adds no empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // Without this exit, npos + 1 would wrap to 0, nothing would be removed and the loop would
        // never end.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// "Mod 'Sodium Extra' (sodium-extra)" gives its name; "- Install fabric-api, any version." the id
// of a mod that is missing.
std::vector<std::string> named_mods(const std::vector<std::string_view>& lines) {
    static const std::regex named(R"([Mm]od '([^']+)' \([^)]+\))");
    static const std::regex install(R"(^\s*- Install ([A-Za-z0-9_.-]+))");
    std::vector<std::string> mods;
    auto add = [&](std::string name) {
        // Keeps the first appearance of each name and stops growing at 10. Names are compared
        // exactly, so an id and a display name count as two.
        if (mods.size() < 10 && std::find(mods.begin(), mods.end(), name) == mods.end()) mods.push_back(std::move(name));
    };
    for (std::string_view line : lines) {
        // Cheap filter before the copy and the two regex searches; "od '" covers both "Mod '" and
        // "mod '".
        if (line.find("od '") == std::string_view::npos && line.find("Install ") == std::string_view::npos) continue;
        // The regex iterator refers to this string, so it has to be a named copy that outlives the
        // loop below.
        const std::string text(line);
        // One line can name several mods, so all matches are taken; the install pattern is tied to
        // the line start and gives at most one.
        for (auto it = std::sregex_iterator(text.begin(), text.end(), named); it != std::sregex_iterator(); ++it) {
            add((*it)[1]);
        }
        std::smatch m;
        if (std::regex_search(text, m, install)) add(m[1]);
    }
    return mods;
}

}  // namespace

std::optional<CrashCause> match_crash_rules(std::string_view text) {
    const std::vector<std::string_view> lines = lines_of(text);
    for (const CompiledRule& compiled : compiled_rules()) {
        for (std::string_view line : lines) {
            if (line.find(compiled.rule->needle) == std::string_view::npos) continue;
            // A search, not a full match: patterns without ^ or $ may match in the middle of a
            // line.
            if (!std::regex_search(std::string(line), compiled.pattern)) continue;
            CrashCause cause{compiled.rule->id, compiled.rule->message, {}};
            // Uses all lines, not just the matching one, because the loader lists the mods on
            // lines of their own.
            if (cause.id == "mod_resolution") cause.mods = named_mods(lines);
            return cause;
        }
    }
    return std::nullopt;
}

}  // namespace torvane
