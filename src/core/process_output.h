#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/paths.h"
#include "core/process.h"

namespace torvane {

// One kept output file holds at most this much: past it, its older half is dropped.
inline constexpr uint64_t OUTPUT_BOUND_BYTES = 8u << 20;
// How many "launcher-*.log" files a logs folder keeps, the newest one included.
inline constexpr int OUTPUT_FILES_KEPT = 10;

// The standard output and error of one started program, kept in
// `logs_dir`/"launcher-<date>-<time>.log" (local time; "-2", "-3"… when the second is taken).
//
// A pipe carries both streams; a thread of its own reads it as fast as the program writes and
// appends to the file, so the program never waits on a full pipe (a slow or full disk only loses
// lines). The thread ends when every writer has closed the pipe: the program and whatever it
// started. When the file would pass `bound`, its older half is dropped (the end of a crash is
// what matters) behind a line saying so. Move-only; the reader thread outlives the object.
class ProcessOutput {
public:
    // Creates `logs_dir`, removes the oldest kept files so that OUTPUT_FILES_KEPT remain with the
    // new one, creates the new file and starts the reader thread. Errors: the folder or file that
    // cannot be made, or the thread that cannot start (then no output is kept).
    static Result<ProcessOutput> create(const fs::path& logs_dir, uint64_t bound = OUTPUT_BOUND_BYTES);

    ProcessOutput(ProcessOutput&&) noexcept = default;
    ProcessOutput& operator=(ProcessOutput&&) noexcept = default;
    ~ProcessOutput();

    // The pipe's write end, for the child's descriptors 1 and 2 (SpawnOptions::output_fd).
    int child_fd() const;
    // Closes the launcher's copy of the write end: call once the child is started (or could not
    // be), so that the reader sees the end when the child's copies close.
    void close_child_fd();
    // Waits until the reader has written everything and closed the file, at most `limit` (a
    // program's own children may hold the pipe open long after it ended). True when it has.
    bool wait_drained(std::chrono::milliseconds limit) const;

    const fs::path& path() const;

    struct State;

private:
    explicit ProcessOutput(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    std::shared_ptr<State> m_state;
};

// A started program and its kept output: null when it could not be kept (the program then
// writes to the launcher's own streams).
struct StartedProcess {
    Process process;
    std::shared_ptr<ProcessOutput> output;
};

// spawn_process with the standard output and error kept in a new file of `logs_dir`.
// Fails only as spawn_process does.
Result<StartedProcess> spawn_with_output(const std::string& program, const std::vector<std::string>& args,
                                         SpawnOptions options, const fs::path& logs_dir);

// The last `max_bytes` of `path` from the start of a line (the whole file when shorter); empty
// when it cannot be read.
std::string read_file_tail(const fs::path& path, uint64_t max_bytes);

}  // namespace torvane
