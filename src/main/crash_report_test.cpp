/*
 * Checks the two halves of the report apart: redact_report on short texts, and build_crash_report
 * on files written to a temporary directory. The second test gives the builder an output, a crash
 * report and a support log whose lines fall inside and outside the start, then looks for what has
 * to be in the text and what must not be.
 */
#include "main/crash_report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "fakes/test_env.h"

namespace torvane {
namespace {

TEST(RedactReport, NoSecretNoQueryNoHome) {
    // The home ends in a slash, yet a bare "/home/steve" has to become "~" too. The secret is no
    // web token and follows no --accessToken, so only the list of secrets can mask it.
    const ReportRedaction redaction{{"M.C5_refresh.secret"}, "/home/steve/"};
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"args: --accessToken abc.def-123 --username Steve", "args: --accessToken [masqué] --username Steve"},
        {"[--accessToken, eyJhbGciOi.eyJzdWIi.sig_x-1, --userType]", "[--accessToken, [masqué], --userType]"},
        {"token eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.abc in a line", "token [masqué] in a line"},
        {"stored M.C5_refresh.secret here", "stored [masqué] here"},
        {"GET https://login.example/oauth20_desktop.srf?code=M.C5_abc&state=x done",
         "GET https://login.example/oauth20_desktop.srf done"},
        {"https://user:pw@host.example/path#frag", "https://host.example/path"},
        {"/home/steve/.local/share/TorvaneLauncher/game and /home/steve", "~/.local/share/TorvaneLauncher/game and ~"},
        {"/home/stevenson stays", "/home/stevenson stays"},
    };
    for (const Case& c : cases) EXPECT_EQ(redact_report(c.in, redaction), c.out) << c.in;
    // A home of "/" (or none) is left alone: every path would become "~".
    EXPECT_EQ(redact_report("/usr/bin/java", ReportRedaction{{}, "/"}), "/usr/bin/java");
}

TEST(CrashReport, TellsTheStartItsCauseItsOutputAndItsLogLines) {
    fakes::TempDir tmp;
    std::string output;
    for (int i = 0; i < 250; ++i) output += "line " + std::to_string(i) + "\n";
    fakes::write_text(tmp / "out.log", output);
    fakes::write_text(tmp / "crash.txt", "---- Minecraft Crash Report ----\nDescription: Ticking entity\n");
    const std::string pid = " " + std::to_string(::getpid()) + " ";
    // Five lines, of which the second and fourth belong to the start: the first is too early, the
    // third carries pid 1, and the fifth comes after the end line.
    fakes::write_text(tmp / "state" / "launcher.log", "2026-12-18T06:00:00.000Z" + pid + "before the start\n"
                                                      "2026-12-18T06:10:00.000Z" + pid + "play vexo on a:1\n"
                                                      "2026-12-18T06:10:01.000Z 1 another launcher\n"
                                                      "2026-12-18T06:20:00.000Z" + pid + "game-exited vexo, pid 4242, status 1\n"
                                                      "2026-12-18T06:20:05.000Z" + pid + "command crash_report ok\n");
    StartRecord start;
    start.id = "vexo";
    // One second before the "play" line and after the first one; the log's times are compared with
    // it as text.
    start.started = "2026-12-18T06:09:59.000Z";
    // The game's pid, which the end line of the log names; the log lines themselves carry the
    // launcher's.
    start.pid = 4242;
    start.output = tmp / "out.log";
    start.java = "/usr/bin/java";
    start.ram_mb = 4096;
    start.machine_mb = 16384;
    start.version = "1.3";
    start.end = ExitStatus{1, 0};
    start.ended = "2026-12-18T06:20:00.000Z";
    start.cause = CrashCause{"mod_resolution", "Le chargeur Fabric a refusé l'ensemble de mods.", {"Sodium"}};
    start.files.crash_report = tmp / "crash.txt";
    const std::string text = build_crash_report(start, ReportSources{Platform::linux(), tmp / "state"});
    for (const char* part : {"Entrée : vexo (jeu)\n", "Lancement : 2026-12-18T06:09:59.000Z, pid 4242\n",
                             "Fin : 2026-12-18T06:20:00.000Z, code 1\n", "Mémoire : 4096 Mo (machine : 16384 Mo)\n",
                             "Java : /usr/bin/java\n", "Pack : 1.3\n",
                             "Cause : mod_resolution — Le chargeur Fabric a refusé l'ensemble de mods.\n",
                             "Mods nommés : Sodium\n", "\nline 50\n", "line 249\n", "Description: Ticking entity\n",
                             "play vexo on a:1\n"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    }
    // The last 200 lines only; the support log's lines of this process since the start only.
    EXPECT_EQ(text.find("line 49\n"), std::string::npos);
    EXPECT_EQ(text.find("before the start"), std::string::npos);
    EXPECT_EQ(text.find("another launcher"), std::string::npos);
    EXPECT_NE(text.find("game-exited vexo, pid 4242, status 1\n"), std::string::npos);
    // Same process and later than the start, so only stopping at the end line keeps it out.
    EXPECT_EQ(text.find("command crash_report"), std::string::npos);
}

}  // namespace
}  // namespace torvane
