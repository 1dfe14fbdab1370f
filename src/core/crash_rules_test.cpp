// The crash rules over real-shaped logs of the game, its crash reports and the JVM's fatal error
// logs (tests/fixtures/crash), through diagnose_crash as the exit watcher calls it.
#include "core/crash_rules.h"

#include <gtest/gtest.h>

#include <set>

#include "core/crash_sources.h"

namespace torvane {
namespace {

const fs::path FIXTURES = fs::path(TORVANE_SOURCE_DIR) / "tests/fixtures/crash";

// Selects which input of diagnose_crash receives the fixture.
enum class Source { Output, CrashReport, FatalError };

struct Case {
    const char* file;
    Source source;
    const char* cause;  // nullptr: no diagnosis
};

// Passes the fixture as one input and leaves the other two empty, so a diagnosis can come only
// from the file under test.
std::optional<CrashCause> diagnose(const Case& c) {
    const fs::path path = FIXTURES / c.file;
    switch (c.source) {
        case Source::Output: return diagnose_crash(path, {});
        case Source::CrashReport: return diagnose_crash({}, CrashFiles{.crash_report = path, .fatal_error = {}});
        case Source::FatalError: return diagnose_crash({}, CrashFiles{.crash_report = {}, .fatal_error = path});
    }
    // The switch handles all three enumerators; this return gives the function a value on the
    // remaining path.
    return std::nullopt;
}

// Covers both directions: logs that must be recognised and lookalikes that must not be. When a
// pattern is loosened to accept a new wording, the nullptr rows show whether it now accepts too
// much.
TEST(CrashRules, EachLogGivesItsCauseOrNone) {
    using enum Source;
    // The "first-wins" row expects out_of_memory because that rule precedes the opengl ones in the
    // table; reordering the rules can change this result.
    const Case cases[] = {
        {"01-oom-heap-space.log", Output, "out_of_memory"},
        {"02-oom-exception-in-thread.log", Output, "out_of_memory"},
        {"03-oom-caused-by.log", Output, "out_of_memory"},
        {"04-oom-gc-overhead.log", Output, "out_of_memory"},
        {"05-oom-terminating.log", Output, "out_of_memory"},
        {"06-lookalike-oom-mod-message.log", Output, nullptr},
        {"07-lookalike-oom-jvm-flag.txt", CrashReport, nullptr},
        {"08-oom-native-thread.log", Output, nullptr},  // more heap would not help
        {"09-oom-crash-report.txt", CrashReport, "out_of_memory"},
        {"10-heap-reserve.log", Output, "heap_reservation"},
        {"11-heap-invalid-max.log", Output, "heap_reservation"},
        {"12-heap-insufficient-hs-err.log", FatalError, "heap_reservation"},
        {"13-heap-lookalike-tip.log", Output, nullptr},
        {"14-fabric-incompatible.log", Output, "mod_resolution"},
        {"15-fabric-breaks.log", Output, "mod_resolution"},
        {"16-fabric-old-resolution.log", Output, "mod_resolution"},
        {"17-fabric-resolution-failed.log", Output, "mod_resolution"},
        {"18-lookalike-mod-compat-checker.log", Output, nullptr},
        {"19-glfw-65542.log", Output, "opengl"},
        {"20-glfw-65543-crash.txt", CrashReport, "opengl"},
        {"21-glfw-before-init.log", Output, "opengl"},
        {"22-pixel-format.log", Output, "opengl"},
        {"23-lookalike-glfw-stack.log", Output, nullptr},
        {"24-lookalike-glfw-harmless-error.log", Output, nullptr},
        {"25-disk-full.log", Output, "disk_full"},
        {"26-disk-full-filesystem.log", Output, "disk_full"},
        {"27-disk-full-crash-write.log", Output, "disk_full"},
        {"28-lookalike-disk-config.log", Output, nullptr},
        {"29-java-too-old.log", Output, "java_version"},
        {"30-java-too-old-mod.log", Output, "java_version"},
        {"31-lookalike-java-version-info.log", Output, nullptr},
        {"32-generic-npe-crash.txt", CrashReport, nullptr},
        {"33-sigsegv-hs-err.log", FatalError, nullptr},
        {"34-empty.log", Output, nullptr},
        {"35-oom-and-glfw-first-wins.log", Output, "out_of_memory"},
        {"36-crlf-oom.log", Output, "out_of_memory"},
    };
    for (const Case& c : cases) {
        // A missing fixture stops the test here, so an expected "(none)" cannot come from a file
        // that was never there.
        ASSERT_TRUE(fs::exists(FIXTURES / c.file)) << c.file;
        auto cause = diagnose(c);
        // A missing diagnosis becomes "(none)" on both sides, so one comparison covers both
        // outcomes and a failure prints readable text.
        EXPECT_EQ(cause ? cause->id : std::string("(none)"), c.cause ? c.cause : "(none)") << c.file;
    }
}

TEST(CrashRules, EveryCauseHasItsSentenceAndTheLoaderNamesItsMods) {
    // The ids are a closed set: a rule with a new id fails this test until it is added here.
    // Spelling matters, since match_crash_rules compares with "mod_resolution" to decide whether
    // to collect mods.
    const std::set<std::string> ids = {"out_of_memory", "heap_reservation", "mod_resolution",
                                       "opengl",        "disk_full",        "java_version"};
    for (const CrashRule& rule : crash_rules()) {
        EXPECT_TRUE(ids.contains(rule.id)) << rule.id;
        EXPECT_TRUE(std::string(rule.message).ends_with(".")) << rule.id;
    }
    // Expected mods in order of first appearance. The third row keeps both "fabric-api" and
    // "Fabric API", as ids and display names are not merged. The last row shows that a resolution
    // failure naming no mod is still diagnosed, with an empty list.
    struct {
        const char* file;
        std::vector<std::string> mods;
    } named[] = {
        {"14-fabric-incompatible.log", {"fabric-api", "Sodium Extra"}},
        {"15-fabric-breaks.log", {"OptiFabric", "Sodium"}},
        {"16-fabric-old-resolution.log", {"fabric-api", "Iris", "Fabric API"}},
        {"17-fabric-resolution-failed.log", {}},
    };
    for (const auto& n : named) {
        auto cause = diagnose_crash(FIXTURES / n.file, {});
        // Must be fatal: the next lines dereference the optional.
        ASSERT_TRUE(cause) << n.file;
        EXPECT_EQ(cause->message, "Le chargeur Fabric a refusé l'ensemble de mods.");
        EXPECT_EQ(cause->mods, n.mods) << n.file;
    }
    // Calls the matcher directly, without a file. The exception name opens the line, so the
    // optional prefix in the pattern is absent, and ": Java heap space" passes the lookahead that
    // excludes native thread failures.
    EXPECT_EQ(match_crash_rules("java.lang.OutOfMemoryError: Java heap space\n")->message, "Le jeu a manqué de mémoire.");
}

}  // namespace
}  // namespace torvane
