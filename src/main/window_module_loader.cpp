// The windowed launcher: opens the window module (GTK + WebKit) and runs its shell with the command
// handler on the shared state. Nothing of GTK is linked into the program itself.
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "main/app_info.h"
#include "main/commands.h"
#include "main/elf_build_id.h"
#include "main/window_module_build_id.h"
#include "main/window_module_loader.h"
#include "shell/window_module.h"

namespace torvane {

namespace fs = std::filesystem;

namespace {

int startup_failure(const Log& log, const Error& error) {
    log.error("erreur au lancement du launcher", error);
    std::fprintf(stderr, "erreur au lancement du launcher: %s\n", error.chain().c_str());
    return 101;
}

// The module this build made, beside the program's real file (so a link to the program works
// too): the build tree holds both in one folder, and the package installs both in its private
// library folder with a link to the program in the folder of commands. Looked for nowhere else.
Result<fs::path> module_path() {
    std::error_code ec;
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Error::from_errc("read_link", "/proc/self/exe", ec);
    return program.parent_path() / WINDOW_MODULE_FILE;
}

std::string dl_error() {
    const char* text = dlerror();
    return text != nullptr ? text : "raison inconnue";
}

// The module and the program share C++ types, so they must come from one build: the module's
// build-id, read from its file before it is opened (no code of a foreign module runs, not even a
// constructor), is the one this program recorded when it was linked.
Result<void> check_build_id(const std::string& path) {
    auto id = elf_build_id(path);
    if (!id) return Error("module de la fenêtre illisible : " + path, std::move(id).error());
    if (*id != WINDOW_MODULE_BUILD_ID) {
        return Error("module de la fenêtre d'une autre compilation : " + path,
                     Error("build-id " + id->value_or("absent") + ", attendu " + WINDOW_MODULE_BUILD_ID));
    }
    return {};
}

Result<WindowEntry> open_window_module() {
    auto found = module_path();
    if (!found) return std::move(found).error();
    const std::string path = found->string();
    std::error_code ec;
    if (!fs::exists(*found, ec)) return Error("module de la fenêtre introuvable (cherché : " + path + ")");
    TRY_VOID(check_build_id(path));
    // Never closed: GTK cannot be unloaded, and the window's end is the process's end.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (module == nullptr) return Error("module de la fenêtre illisible : " + path, Error(dl_error()));
    auto entry = reinterpret_cast<WindowEntry>(dlsym(module, WINDOW_MODULE_ENTRY_SYMBOL));
    if (entry == nullptr) return Error("module de la fenêtre invalide : " + path, Error(dl_error()));
    return entry;
}

// Lends the module the command handler, built once the shell exists.
class CommandHost final : public WindowHost {
public:
    explicit CommandHost(AppState& state) : m_state(state) {}

    CallHandler attach(Shell& shell) override {
        m_handler.emplace(m_state, shell);
        return [this](const std::string& name, const Json& args, Reply reply) {
            return m_handler->handle(name, args, std::move(reply));
        };
    }

    const Log& log() const override { return m_state.log; }

private:
    AppState& m_state;
    std::optional<CommandHandler> m_handler;
};

}  // namespace

int run_windowed(AppState& state) {
    auto entry = open_window_module();
    if (!entry) return startup_failure(state.log, entry.error());
    CommandHost host(state);
    Result<void> ran;
    (*entry)(host, &ran);
    // Success: the launcher was running already and brought its window to the front.
    if (ran) state.log.write("running already: its window was brought to the front");
    return ran ? 0 : startup_failure(state.log, ran.error());
}

}  // namespace torvane
