// The windowed launcher: opens the window module (GTK + WebKit) and runs its shell with the command
// handler on the shared state. Nothing of GTK is linked into the program itself.
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "main/app_info.h"
#include "main/commands.h"
#include "main/windowed.h"
#include "shell/window_module.h"

namespace torvane {

namespace fs = std::filesystem;

namespace {

int startup_failure(const Log& log, const Error& error) {
    log.error("erreur au lancement du launcher", error);
    std::fprintf(stderr, "erreur au lancement du launcher: %s\n", error.chain().c_str());
    return 101;
}

// Where the module may be, in this order: the package's private library folder, reached from the
// program's own folder (bin/ → lib/torvane-launcher/, as installed), then beside the program (the
// build tree). Found from the program's real path, so a link to the program works too.
Result<std::vector<fs::path>> module_candidates() {
    std::error_code ec;
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Error::from_errc("read_link", "/proc/self/exe", ec);
    const fs::path dir = program.parent_path();
    return std::vector<fs::path>{(dir / TORVANE_WINDOW_MODULE_DIR / WINDOW_MODULE_FILE).lexically_normal(),
                                 dir / WINDOW_MODULE_FILE};
}

std::string dl_error() {
    const char* text = dlerror();
    return text != nullptr ? text : "raison inconnue";
}

Result<WindowEntry> open_window_module() {
    auto candidates = module_candidates();
    if (!candidates) return std::move(candidates).error();
    const fs::path* found = nullptr;
    std::string tried;
    for (const fs::path& path : *candidates) {
        std::error_code ec;
        if (fs::exists(path, ec)) {
            found = &path;
            break;
        }
        tried += (tried.empty() ? "" : ", ") + path.string();
    }
    if (found == nullptr) return Error("module de la fenêtre introuvable (cherché : " + tried + ")");
    const std::string path = found->string();
    // Never closed: GTK cannot be unloaded, and the window's end is the process's end.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (module == nullptr) return Error("module de la fenêtre illisible : " + path, Error(dl_error()));
    auto version = reinterpret_cast<WindowVersion>(dlsym(module, WINDOW_MODULE_VERSION_SYMBOL));
    auto entry = reinterpret_cast<WindowEntry>(dlsym(module, WINDOW_MODULE_ENTRY_SYMBOL));
    if (version == nullptr || entry == nullptr) {
        return Error("module de la fenêtre invalide : " + path, Error(dl_error()));
    }
    if (std::string(version()) != PRODUCT_VERSION) {
        return Error("module de la fenêtre d'une autre version : " + path,
                     Error(std::string(version()) + ", attendu " + PRODUCT_VERSION));
    }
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
