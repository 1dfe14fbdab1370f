#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/paths.h"
#include "core/platform.h"

namespace torvane {

// The log file is rotated before a line would take it past this size: "launcher.log" becomes
// "launcher.log.1", the older ones move up by one, and the oldest beyond LOG_OLD_FILES is dropped.
inline constexpr uint64_t LOG_ROTATE_BYTES = 1u << 20;
inline constexpr int LOG_OLD_FILES = 3;
inline constexpr const char* LOG_FILE_NAME = "launcher.log";

// The support log: what the launcher did, one line per fact, for a player to send along with a
// problem. A cheap handle (copies share one open file), made once by each program's entry and
// handed on with the HTTP client's options and the AppState.
//
// Threads and processes: write() may be called from any thread, by several processes on the same
// file at once. Whole lines are appended with one write() on a descriptor opened with O_APPEND, so
// lines never mix, whoever writes them. Frequent lines (one per HTTP transfer) go through note(),
// which holds them briefly so that many reach the file in one call; every other line is written
// at once, after the held ones. Rotation happens under an advisory lock on the file being
// rotated; a process that finds its file renamed by another reopens the current one.
//
// The log never fails the program: a file that cannot be opened makes a log that writes nothing
// (so does a symbolic link or anything but a regular file in its place), a failed write is
// ignored, and no call blocks longer than a local write. Every open leaves the file owner-only.
// A log that cannot rotate stops writing at twice the rotation size until a rotation succeeds.
//
// What reaches the file: whatever callers pass, minus the query string, fragment and user
// information of every address in it (that is where authorization codes travel), and errors
// without the answers they quote (Error::chain_for_log). Callers never pass tokens, request or
// answer bodies, or headers.
class Log {
public:
    // A log that writes nothing (tests, tools).
    Log() = default;

    // Appends to `dir`/"launcher.log", creating `dir` and the file (owner-only) when missing.
    static Log open(const fs::path& dir, uint64_t rotate_bytes = LOG_ROTATE_BYTES);

    // Appends "<UTC time> <pid> <text>": addresses scrubbed as above, ASCII and C1 control
    // characters, the line and paragraph separators (U+2028, U+2029) and bidirectional overrides
    // and isolates as spaces, at most 8 KiB.
    // The line and every line held before it reach the file before this returns.
    void write(std::string_view text) const;
    // "<what>: <the error's whole chain>", written at once as write() does.
    void error(std::string_view what, const Error& error) const;
    // As write(), for frequent lines: the line may be held in memory for a moment. Held lines
    // reach the file in order, with the next write() or error(), with flush(), once 32 KiB are
    // held, and at the latest a second after the oldest was noted, whatever else the program does
    // (a thread of the log's own writes them), when the last copy of the log goes or the process
    // exits (exit() or a return from main; a program that ends with _exit calls flush() first).
    // A crash or a kill may lose the last second's: failures are never noted, but written.
    void note(std::string_view text) const;
    // Writes the held lines now.
    void flush() const;

    bool writes() const { return m_file != nullptr; }

    class File;

private:
    explicit Log(std::shared_ptr<File> file) : m_file(std::move(file)) {}
    std::shared_ptr<File> m_file;
};

// The folder of the support log, read from the environment at each call: $XDG_STATE_HOME
// (when absolute) or ~/.local/state, joined with "TorvaneLauncher"; ~/Library/Logs/TorvaneLauncher
// in the macOS preset. Empty without a home (no log then).
fs::path log_dir(const Platform& platform = Platform::host());

// Opens the host's support log and writes the start line:
// "start <program> <version> (<platform os/arch>, <kernel> <release> <machine>)".
Log start_log(std::string_view program, std::string_view version);

// Now in UTC as the support log writes it: "2026-12-15T09:22:41.123Z".
std::string utc_now_text();

// "scheme://user@host/path?query#fragment" → "scheme://host/path", for every address in `text`.
std::string scrub_addresses(std::string_view text);

// One finished HTTP transfer: "http GET <address> <status> <bytes> B <ms> ms", then
// ": <error chain>" when it failed.
std::string transfer_line(std::string_view method, std::string_view url, long status, uint64_t bytes, uint64_t ms,
                          const Error* error);

// Whole milliseconds since `start`.
uint64_t milliseconds_since(std::chrono::steady_clock::time_point start);

}  // namespace torvane
