/*
 * Compiles one Java source into a jar with the machine's javac and jar, keeps it in the build
 * directory and returns its bytes. Later calls reuse that jar until the source is newer or the jar
 * is gone.
 */
#include "fakes/stand_in_game.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include <unistd.h>

#include "fakes/java_runtime.h"
#include "fakes/test_env.h"

namespace torvane::fakes {

std::string stand_in_game_jar() {
    static std::mutex mutex;
    // Threads of one process share a work directory, since its name differs only by process id, so
    // they must build one after the other.
    std::lock_guard lock(mutex);
    namespace fs = std::filesystem;
    const fs::path out = fs::path(TORVANE_BUILD_DIR) / "stand-in-game";
    const fs::path jar = out / "stand-in-game.jar";
    const fs::path source = fs::path(TORVANE_SOURCE_DIR) / "tests/fixtures/game/net/fabricmc/loader/impl/launch/knot/KnotClient.java";
    if (!fs::exists(jar) || fs::last_write_time(jar) < fs::last_write_time(source)) {
        // Other test programs may build it at the same time: work in a directory of our own.
        const fs::path work = out / ("work-" + std::to_string(getpid()));
        fs::create_directories(work / "classes");
        const fs::path bin = system_java_home() / "bin";
        std::string compile = "'" + (bin / "javac").string() + "' -d '" + (work / "classes").string() + "' '" +
                              source.string() + "'";
        std::string pack = "'" + (bin / "jar").string() + "' cf '" + (work / "game.jar").string() + "' -C '" +
                           (work / "classes").string() + "' .";
        if (std::system(compile.c_str()) != 0 || std::system(pack.c_str()) != 0) {
            throw std::runtime_error("cannot build the stand-in game");
        }
        // The rename swaps the finished jar in at once, so a process reading it meanwhile never
        // sees a half-written one.
        fs::rename(work / "game.jar", jar);
        fs::remove_all(work);
    }
    return read_text(jar);
}

}  // namespace torvane::fakes
