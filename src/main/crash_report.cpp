/*
 * Assembles a start's crash report and, as a separate step, masks what it must not show.
 * build_crash_report writes the summary lines, then adds sections for the output, the attached
 * files and the launcher's log, read from disk at the time of the call. A missing attached file or
 * log gives an empty section rather than a failure. The result is raw: the caller has to pass it
 * through redact_report.
 */
#include "main/crash_report.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <regex>

#include "core/log.h"
#include "core/process_output.h"
#include "main/app_info.h"

namespace torvane {
namespace {

constexpr const char* MASK = "[masqué]";
constexpr size_t OUTPUT_LINES = 200;
// The crash report and the fatal error log are read up to this size (their start says the most).
constexpr uint64_t ATTACHED_BYTES = 256 * 1024;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    // The search resumes after the inserted text, so a replacement that contains `from` is not
    // replaced again.
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

// As replace_all, for a path: only where it ends a path component ("/home/steve" in
// "/home/steve/x" or "/home/steve", never in "/home/stevenson").
void replace_path(std::string& text, std::string_view path, std::string_view to) {
    // isalnum needs the cast: a char of UTF-8 text may be negative, which is undefined for it. The
    // dot and dash keep "/home/steve.old" whole.
    auto continues_name = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'; };
    for (size_t pos = text.find(path); pos != std::string::npos;) {
        const size_t end = pos + path.size();
        if (end < text.size() && continues_name(text[end])) {
            pos = text.find(path, pos + 1);
            continue;
        }
        text.replace(pos, path.size(), to);
        pos = text.find(path, pos + to.size());
    }
}

std::string last_lines(const std::string& text, size_t count) {
    size_t pos = text.size();
    // The final newline ends the last line and does not count: "a\nb\n" with a count of 1 gives
    // "b\n". Text with fewer lines comes back whole.
    if (pos > 0 && text[pos - 1] == '\n') --pos;
    for (size_t seen = 0; pos > 0; --pos) {
        if (text[pos - 1] == '\n' && ++seen == count) break;
    }
    return text.substr(pos);
}

std::string file_head(const fs::path& path, uint64_t max_bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text(max_bytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(max_bytes));
    // A shorter file stops the read early; gcount tells how much arrived, and the zero padding
    // after it is cut.
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

std::string platform_text(const Platform& platform) {
    std::string text = platform.os_name + " " + platform.java_arch;
    utsname system{};
    if (::uname(&system) == 0) text += std::string(" (") + system.sysname + " " + system.release + " " + system.machine + ")";
    return text;
}

std::string end_text(const StartRecord& start) {
    if (!start.end) return "en cours";
    std::string text = start.ended + ", ";
    if (start.end->code) return text + "code " + std::to_string(*start.end->code);
    if (start.end->signal != 0) return text + "signal " + std::to_string(start.end->signal);
    return text + "inconnue";
}

// The support log's lines of this process from `from` (a UTC text) to `last` (the line that tells
// the end, itself included; up to now while the program runs), from the rotated file before the
// current one.
std::string support_log_lines(const fs::path& dir, const std::string& from, const std::string& last) {
    // The spaces on both sides make the match exact: pid 424 does not match a line of 4242.
    const std::string pid = " " + std::to_string(::getpid()) + " ";
    std::string out;
    for (const char* name : {"launcher.log.1", "launcher.log"}) {
        std::ifstream in(dir / name);
        std::string line;
        while (std::getline(in, line)) {
            const size_t space = line.find(' ');
            if (space == std::string::npos) continue;
            // Compared as text, which orders UTC times correctly as long as both have the same
            // fixed-width form.
            if (line.substr(0, space) < from) continue;
            if (line.compare(space, pid.size(), pid) != 0) continue;
            out += line;
            out += '\n';
            if (line.find(last) != std::string::npos) return out;
        }
    }
    // Reached when no line told the end: the matching lines since the start are all kept.
    return out;
}

void section(std::string& report, const std::string& title, const std::string& body) {
    report += "\n----- " + title + " -----\n";
    report += body.empty() ? "(rien)\n" : body;
    // A body cut in mid-line still gets its newline, so a blank line separates it from the next
    // title.
    if (!report.ends_with('\n')) report += '\n';
}

}  // namespace

std::string redact_report(std::string_view input, const ReportRedaction& redaction) {
    std::string text(input);
    // The value ends at a space, comma or bracket, which covers both a plain command line and a
    // printed list such as "[--accessToken, abc, --userType]"; $1 puts the option and its
    // separator back.
    static const std::regex access_token(R"((--accessToken[ =,]\s*)[^\s,\]]+)");
    static const std::regex web_token(R"(eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*)");
    text = std::regex_replace(text, access_token, std::string("$1") + MASK);
    text = std::regex_replace(text, web_token, MASK);
    // Known secrets are matched as literal text, so dots in them need no escaping.
    for (const std::string& secret : redaction.secrets) replace_all(text, secret, MASK);
    text = scrub_addresses(text);
    // "/home/steve/" loses its slash so that "/home/steve" alone matches too; "/" keeps its one
    // character and is skipped below.
    std::string home = redaction.home;
    while (home.size() > 1 && home.ends_with('/')) home.pop_back();
    if (!home.empty() && home != "/") replace_path(text, home, "~");
    return text;
}

std::string build_crash_report(const StartRecord& start, const ReportSources& sources) {
    std::string report = std::string("Rapport ") + PRODUCT_NAME + " " + PRODUCT_VERSION_LABEL + "\n";
    report += "Plateforme : " + platform_text(sources.platform) + "\n";
    report += "Entrée : " + start.id + (start.is_app ? " (application " + start.name + ")" : " (jeu)") + "\n";
    report += "Lancement : " + start.started + ", pid " + std::to_string(start.pid) + "\n";
    report += "Fin : " + end_text(start) + "\n";
    if (!start.is_app) {
        report += "Mémoire : " + std::to_string(start.ram_mb) + " Mo (machine : " + std::to_string(start.machine_mb) +
                  " Mo)\n";
        report += "Java : " + start.java + "\n";
        report += "Pack : " + (start.version.empty() ? std::string("inconnu") : start.version) + "\n";
    } else {
        report += "Version : " + start.version + "\n";
    }
    report += "Cause : " + (start.cause ? start.cause->id + " — " + start.cause->message : std::string("aucune reconnue")) + "\n";
    if (start.cause && !start.cause->mods.empty()) {
        report += "Mods nommés :";
        for (const auto& mod : start.cause->mods) report += " " + mod;
        report += "\n";
    }

    // Two limits apply: a tail of bounded size is read, then cut to 200 lines, so very long lines
    // can leave fewer.
    const std::string output = start.output.empty() ? std::string() : read_file_tail(start.output, OUTPUT_BOUND_BYTES);
    section(report, "Sortie (" + std::to_string(OUTPUT_LINES) + " dernières lignes) : " + start.output.string(),
            last_lines(output, OUTPUT_LINES));
    if (!start.files.crash_report.empty()) {
        section(report, "Rapport de plantage : " + start.files.crash_report.string(),
                file_head(start.files.crash_report, ATTACHED_BYTES));
    }
    if (!start.files.fatal_error.empty()) {
        section(report, "Erreur fatale de Java : " + start.files.fatal_error.string(),
                file_head(start.files.fatal_error, ATTACHED_BYTES));
    }
    // The id and pid name this start's end line; the comma after the pid keeps 424 from matching
    // 4242.
    section(report, "Journal du lanceur", support_log_lines(sources.log_dir, start.started,
                                                          (start.is_app ? " app-exited " : " game-exited ") + start.id +
                                                              ", pid " + std::to_string(start.pid) + ","));
    return report;
}

}  // namespace torvane
