#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "main/app_state.h"
#include "shell/shell.h"

namespace torvane {

enum class ArgType { String, U16, U32, OptionalString };

struct ArgSpec {
    std::string_view key;
    ArgType type;
};

// Arguments of one call, already checked against the command's ArgSpecs.
class CommandArgs {
public:
    explicit CommandArgs(Json values) : m_values(std::move(values)) {}
    std::string string(std::string_view key) const;
    uint16_t u16(std::string_view key) const;
    uint32_t u32(std::string_view key) const;
    std::optional<std::string> optional_string(std::string_view key) const;

private:
    Json m_values;
};

// Checks and converts the call's arguments. Fails with the shell's own text (naming the key)
// for a missing key, a wrong type, a number out of range or a null required string. Only
// OptionalString accepts null or absence.
Result<CommandArgs> extract_args(std::string_view command, std::span<const ArgSpec> specs, const Json& args);

// What a command body receives besides its arguments.
struct CommandContext {
    AppState& state;
    Shell& shell;
};

using CommandBody = Result<Json> (*)(CommandContext&, const CommandArgs&);

enum class RunsOn { CallingThread, Task };

struct CommandSpec {
    std::string_view name;
    std::vector<ArgSpec> args;
    RunsOn runs_on;
    CommandBody body;
};

// The commands the page may call.
const std::vector<CommandSpec>& command_table();

// Dispatches the page's calls. Commands of the calling thread answer before handle() returns;
// the others run each on a thread of their own (they may block on the network or a process,
// and must never delay one another) and answer from it.
class CommandHandler {
public:
    using Reply = std::function<void(Result<Json>)>;

    CommandHandler(AppState& state, Shell& shell) : m_state(state), m_shell(shell) {}

    // False when `name` is no command: the shell answers with its own rejection. Otherwise
    // `reply` is called exactly once (unless the process ends first).
    bool handle(std::string_view name, const Json& args, Reply reply);

    // Blocks until every task started so far has answered.
    void wait_idle();

private:
    struct Tasks {
        std::mutex mutex;
        std::condition_variable idle;
        int running = 0;
    };

    AppState& m_state;
    Shell& m_shell;
    std::shared_ptr<Tasks> m_tasks = std::make_shared<Tasks>();
};

}  // namespace torvane
