/*
 * Turns a named call from the page into one answer: handle finds the row in command_table,
 * extract_args checks the JSON against that row's specs, and run_body calls the body, times it and
 * logs the outcome. Bodies marked CallingThread finish inside handle; Task ones run on a detached
 * thread counted in m_tasks, which wait_idle watches. Those threads use the state and shell by
 * reference, so both must outlive them, and wait_idle is how an owner waits for their answers.
 */
#include "main/commands.h"

#include <chrono>
#include <limits>
#include <system_error>
#include <thread>

#include "main/command_bodies.h"

namespace torvane {

const std::vector<CommandSpec>& command_table() {
    using enum ArgType;
    // Static, so the CommandSpec pointer that a detached task keeps stays valid after handle
    // returns. The keys here must match the ones the bodies ask CommandArgs for.
    static const std::vector<CommandSpec> table = {
        {"get_config", {}, RunsOn::CallingThread, cmd_get_config},
        {"set_config", {{"ramMb", U32}, {"server", String}, {"javaPath", OptionalString}}, RunsOn::CallingThread,
         cmd_set_config},
        {"logout", {}, RunsOn::CallingThread, cmd_logout},
        {"silent_login", {}, RunsOn::Task, cmd_silent_login},
        {"microsoft_login", {}, RunsOn::Task, cmd_microsoft_login},
        {"get_servers", {}, RunsOn::Task, cmd_get_servers},
        {"game_state", {{"id", String}}, RunsOn::Task, cmd_game_state},
        {"check_updates", {}, RunsOn::Task, cmd_check_updates},
        {"app_state", {{"id", String}, {"manifest", String}}, RunsOn::Task, cmd_app_state},
        {"play", {{"id", String}, {"address", String}, {"port", U16}}, RunsOn::Task, cmd_play},
        {"app_play", {{"id", String}, {"manifest", String}}, RunsOn::Task, cmd_app_play},
        // After a crash: the report's text, the same put on the clipboard, the kept output's folder.
        {"crash_report", {{"id", String}}, RunsOn::Task, cmd_crash_report},
        {"copy_crash_report", {{"id", String}}, RunsOn::Task, cmd_copy_crash_report},
        {"open_logs", {{"id", String}}, RunsOn::Task, cmd_open_logs},
    };
    return table;
}

// at() throws for a key the command's specs do not declare; inside a body, call_body turns that
// into a failed answer.
std::string CommandArgs::string(std::string_view key) const { return m_values.at(std::string(key)).get<std::string>(); }
uint16_t CommandArgs::u16(std::string_view key) const { return m_values.at(std::string(key)).get<uint16_t>(); }
uint32_t CommandArgs::u32(std::string_view key) const { return m_values.at(std::string(key)).get<uint32_t>(); }
// extract_args stores nothing for a null or absent optional, so a missing key here means no value
// was given.
std::optional<std::string> CommandArgs::optional_string(std::string_view key) const {
    auto it = m_values.find(std::string(key));
    if (it == m_values.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
}

Result<CommandArgs> extract_args(std::string_view command, std::span<const ArgSpec> specs, const Json& args) {
    auto fail = [&](std::string_view key, const std::string& why) {
        return Error("argument \"" + std::string(key) + "\" invalide pour la commande " + std::string(command) +
                     " : " + why);
    };
    // A null in place of the object passes only for a command without arguments.
    if (!args.is_object() && !(args.is_null() && specs.empty())) {
        return Error("arguments invalides pour la commande " + std::string(command) + " : objet attendu");
    }
    Json values = Json::object();
    // Walks the specs and not the call's keys, so extra keys are dropped and the first bad key in
    // spec order is the one reported.
    for (const ArgSpec& spec : specs) {
        auto it = args.is_object() ? args.find(std::string(spec.key)) : args.end();
        bool present = args.is_object() && it != args.end();
        if (spec.type == ArgType::OptionalString) {
            if (!present || it->is_null()) continue;
            auto s = json_string(*it, spec.key);
            if (!s) return fail(spec.key, s.error().message);
            values[std::string(spec.key)] = *s;
            continue;
        }
        if (!present) {
            return Error("argument \"" + std::string(spec.key) + "\" manquant pour la commande " +
                         std::string(command));
        }
        switch (spec.type) {
            case ArgType::String: {
                auto s = json_string(*it, spec.key);
                if (!s) return fail(spec.key, s.error().message);
                values[std::string(spec.key)] = *s;
                break;
            }
            case ArgType::U16:
            case ArgType::U32: {
                // The bound comes from the declared type: a port of 70000 is above 65535 and fails
                // here, so the later get<uint16_t>() cannot cut it down to 4464.
                uint64_t max = spec.type == ArgType::U16 ? std::numeric_limits<uint16_t>::max()
                                                         : std::numeric_limits<uint32_t>::max();
                auto n = json_unsigned(*it, spec.key, max);
                if (!n) return fail(spec.key, n.error().message);
                values[std::string(spec.key)] = *n;
                break;
            }
            case ArgType::OptionalString: break;
        }
    }
    return CommandArgs(std::move(values));
}

namespace {

Result<Json> call_body(const CommandSpec& spec, CommandContext& ctx, const CommandArgs& args) {
    // No exception may reach the shell: whatever escapes a body becomes its failure.
    try {
        return spec.body(ctx, args);
    } catch (const std::exception& ex) {
        return Error(std::string("erreur interne : ") + ex.what());
    }
}

// "command <name> ok (<ms> ms)", or "failed" with the error's whole chain. Never the value: it may
// hold a profile or paths nobody asked to keep.
Result<Json> logged(const Log& log, std::string_view name, std::chrono::steady_clock::time_point started,
                    Result<Json> result) {
    std::string line = "command " + std::string(name) + (result ? " ok" : " failed") + " (" +
                       std::to_string(milliseconds_since(started)) + " ms)";
    if (result) {
        log.write(line);
    } else {
        log.error(line, result.error());
    }
    return result;
}

Result<Json> run_body(const CommandSpec& spec, CommandContext& ctx, const CommandArgs& args) {
    // Read in its own statement because the order in which call arguments are evaluated is
    // unspecified; inside the call below it could be taken after the body had run.
    const auto started = std::chrono::steady_clock::now();
    return logged(ctx.state.log, spec.name, started, call_body(spec, ctx, args));
}

}  // namespace

bool CommandHandler::handle(std::string_view name, const Json& args, Reply reply) {
    const CommandSpec* spec = nullptr;
    for (const CommandSpec& s : command_table()) {
        if (s.name == name) spec = &s;
    }
    if (spec == nullptr) return false;

    auto extracted = extract_args(name, spec->args, args);
    if (!extracted) {
        // The body is not run, so the clock starts here and the logged time is about 0 ms.
        reply(logged(m_state.log, name, std::chrono::steady_clock::now(), std::move(extracted).error()));
        return true;
    }
    if (spec->runs_on == RunsOn::CallingThread) {
        CommandContext ctx{m_state, m_shell};
        reply(run_body(*spec, ctx, *extracted));
        return true;
    }
    {
        // Counted before the thread exists, so a wait_idle right after handle already sees the
        // task.
        std::lock_guard lock(m_tasks->mutex);
        ++m_tasks->running;
    }
    // Holds its own share of the counter, so the last decrement is valid even if the handler is
    // gone by then.
    auto task_done = [tasks = m_tasks] {
        std::lock_guard lock(tasks->mutex);
        if (--tasks->running == 0) tasks->idle.notify_all();
    };
    try {
        std::thread([spec, args = std::move(*extracted), reply, task_done, &state = m_state, &shell = m_shell]() {
            CommandContext ctx{state, shell};
            // The answer comes before the decrement, so a task no longer counted has already made
            // its reply.
            reply(run_body(*spec, ctx, args));
            task_done();
        }).detach();
    } catch (const std::system_error& ex) {
        // No thread for the task: the call still gets its one answer.
        reply(Error(std::string("erreur interne : ") + ex.what()));
        // The thread never started, so its lambda cannot undo the count; without this, wait_idle
        // would block for good.
        task_done();
    }
    return true;
}

void CommandHandler::wait_idle() {
    std::unique_lock lock(m_tasks->mutex);
    m_tasks->idle.wait(lock, [&] { return m_tasks->running == 0; });
}

}  // namespace torvane
