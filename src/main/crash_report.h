#pragma once

#include <string>
#include <vector>

#include "core/paths.h"
#include "core/platform.h"
#include "core/start_records.h"

namespace torvane {

// What the report must not show: every secret the launcher knows (the signed-in account's token,
// the stored refresh token) and the player's home folder.
struct ReportRedaction {
    std::vector<std::string> secrets;
    std::string home;  // replaced by "~"; empty or "/": left alone
};

// The redaction of the support log (addresses without user information, query string or
// fragment), then every known secret, the argument after "--accessToken" and any JSON web token
// replaced by "[masqué]", then the home folder by "~".
std::string redact_report(std::string_view text, const ReportRedaction& redaction);

// Where the report's parts come from besides the start itself.
struct ReportSources {
    Platform platform;
    fs::path log_dir;  // the support log's folder
};

// The text a player sends about the last start of an entry: launcher version and platform, the
// memory setting and the machine's memory, the Java, the pack (or app) version, the cause found,
// the last 200 lines of the kept output, the crash report, the JVM's fatal error log and the
// support log's lines of that start (this process's, from its start to the line of its end). Not
// redacted.
std::string build_crash_report(const StartRecord& start, const ReportSources& sources);

}  // namespace torvane
