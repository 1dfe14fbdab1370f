#include "launch/launch_game.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "fakes/java_runtime.h"
#include "fakes/test_env.h"

namespace torvane {
namespace {

using fakes::TempDir;

const Account ACCOUNT{"Steve", "0123456789abcdef0123456789abcdef", "eyJ.token"};

TEST(LaunchGame, InitialHeapIsHalfTheMaximumButAtLeast512) {
    // 1024 is where the half meets the floor of 512. 1025 / 2 is 512 in integer division, so the
    // first value above the floor is 1026, which gives 513.
    const std::vector<std::pair<uint32_t, uint32_t>> cases = {{4096, 2048}, {1024, 512}, {1026, 513}, {1025, 512}, {0, 512}};
    for (const auto& [ram, initial] : cases) EXPECT_EQ(initial_heap_mb(ram), initial) << ram;
}

TEST(LaunchGame, PlaceholdersAreFilledEverywhereUnknownOnesKept) {
    // Besides single placeholders, the cases cover a repeated one, two in one argument, names that
    // are not among the five, and one without its closing brace, which must come back unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"${auth_player_name}", "Steve"},
        {"${auth_player_name}-${auth_player_name}", "Steve-Steve"},
        {"${auth_uuid}/${auth_access_token}", "0123456789abcdef0123456789abcdef/eyJ.token"},
        {"--dir=${game_directory}:${assets_root}", "--dir=/data/game:/data/game/assets"},
        {"${user_type} ${version_name} ${auth_xuid}", "${user_type} ${version_name} ${auth_xuid}"},
        {"${auth_player_name", "${auth_player_name"},
    };
    for (const auto& [arg, filled] : cases) {
        EXPECT_EQ(fill_placeholders(arg, ACCOUNT, "/data/game", "/data/game/assets"), filled) << arg;
    }
}

// Kills the game by its pid if a test ends before it was waited for.
struct Reaper {
    // Held by reference, so the process must outlive the Reaper; declaring the Reaper after it
    // ensures that.
    Process& process;
    ~Reaper() {
        // Once a process has been waited for, the system may give its pid to another one, so the
        // kill is sent only before that.
        if (!process.waited()) {
            ::kill(process.pid(), SIGKILL);
            (void)process.wait();
        }
    }
};

TEST(LaunchGame, StartsJavaWithTheExactCommandLineInTheGameDirectory) {
    TempDir tmp;
    // The space in the name shows that paths reach Java as single arguments, without being split.
    const fs::path root = tmp / "data root";
    // A natives jar on the class path as the installation lists it.
    fs::create_directories(root / "game" / "libraries");
    const fs::path natives_jar = root / "game" / "libraries" / "lwjgl-natives-linux.jar";
    {
        archive* a = archive_write_new();
        archive_write_set_format_zip(a);
        ASSERT_EQ(archive_write_open_filename(a, natives_jar.c_str()), ARCHIVE_OK);
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, "linux/x64/org/lwjgl/liblwjgl.so");
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        // The size belongs to the header, so it is set before archive_write_header; 3 is the
        // length of "elf".
        archive_entry_set_size(e, 3);
        archive_write_header(a, e);
        archive_write_data(a, "elf", 3);
        archive_entry_free(e);
        // Closing writes the zip's central directory, which the seekable reader in extract_natives
        // needs to find the entries.
        archive_write_close(a);
        archive_write_free(a);
    }
    InstallResult install;
    install.main_class = fakes::STAND_IN_GAME_MAIN;
    install.classpath = {fakes::stand_in_game_classes(), natives_jar};
    install.asset_index_id = "29";
    install.game_args = game_arguments("29");
    const std::string java = (fakes::system_java_home() / "bin" / "java").string();

    auto process = launch_game({install, ACCOUNT, 4096, java, root, "play.example", 25565}, Platform::linux());
    ASSERT_TRUE(process) << process.error().message;
    Reaper reaper{process->process};
    EXPECT_GT(process->process.pid(), 0);
    // The recorded command line is read only after the game has ended, when its output file is
    // complete.
    auto status = process->process.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());

    const std::string game = (root / "game").string();
    // With 4096 MB the initial heap is 4096 / 2 = 2048. The program itself comes first, and the
    // placeholders in the game arguments appear already filled.
    const std::vector<std::string> expected = {
        java,
        "-Xmx4096M",
        "-Xms2048M",
        "-XX:+UnlockExperimentalVMOptions",
        "-XX:+UseG1GC",
        "-XX:G1NewSizePercent=20",
        "-XX:G1ReservePercent=20",
        "-XX:MaxGCPauseMillis=50",
        "-XX:G1HeapRegionSize=32M",
        "-Djava.library.path=" + (root / "game" / "natives").string(),
        "-cp",
        fakes::stand_in_game_classes().string() + ":" + natives_jar.string(),
        "ArgsDump",
        "--username", "Steve",
        "--version", "26.1.2",
        "--gameDir", game,
        "--assetsDir", (root / "game" / "assets").string(),
        "--assetIndex", "29",
        "--uuid", "0123456789abcdef0123456789abcdef",
        "--accessToken", "eyJ.token",
        "--userType", "msa",
        "--versionType", "release",
        "--quickPlayMultiplayer", "play.example:25565",
    };
    EXPECT_EQ(fakes::read_command_line(root / "game" / fakes::STAND_IN_GAME_OUTPUT), expected);
    // The entry lay under "linux/x64/org/lwjgl/" in the jar but must land directly in the natives
    // directory.
    EXPECT_EQ(fakes::read_text(root / "game" / "natives" / "liblwjgl.so"), "elf");
}

TEST(LaunchGame, MissingJavaFailsWithTheSystemText) {
    TempDir tmp;
    InstallResult install;
    install.main_class = "Main";
    // The class path is empty, so nothing is unpacked and the launch gets as far as starting Java.
    auto process = launch_game({install, ACCOUNT, 2048, (tmp / "no" / "java").string(), tmp / "root", "a", 25570},
                               Platform::linux());
    ASSERT_FALSE(process);
    EXPECT_EQ(process.error().message, "échec du lancement de Java: No such file or directory (os error 2)");

    // The natives directory cannot be created: a file stands where the game directory goes.
    fs::create_directories(tmp / "blocked");
    fakes::write_text(tmp / "blocked" / "game", "");
    // "/bin/true" can be started, so an error here comes from creating the directory and not from
    // the spawn.
    auto blocked = launch_game({install, ACCOUNT, 2048, "/bin/true", tmp / "blocked", "a", 1}, Platform::linux());
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().message.find("natives"), std::string::npos) << blocked.error().message;
}

}  // namespace
}  // namespace torvane
