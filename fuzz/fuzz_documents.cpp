// Every strict JSON decoder of a document the launcher reads from the network or the disk. The
// first byte picks the decoder; the rest is the document. Decoders must answer with a value or an
// error, never crash, hang or leak. The records read from a file (sign-in record, pack record)
// go through a scratch data root of this process.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "appsync/app_manifest.h"
#include "auth/stored.h"
#include "core/json.h"
#include "core/paths.h"
#include "main/catalogue.h"
#include "main/config.h"
#include "modsync/installed_pack.h"
#include "modsync/mod.h"
#include "modsync/pack.h"

using namespace torvane;

namespace {

const fs::path& scratch_root() {
    static const fs::path root = [] {
        fs::path p = fs::temp_directory_path() / ("torvane-fuzz-documents-" + std::to_string(getpid()));
        fs::create_directories(p);
        return p;
    }();
    return root;
}

void write_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A mod path the pack calls confined must stay below the game directory once joined to it.
void check_mod(const Mod& mod) {
    if (!mod.path_is_confined()) return;
    const fs::path game = "/data/game";
    const std::string joined = (game / mod.path).lexically_normal().string();
    if (!joined.starts_with("/data/game/") && joined != "/data/game") std::abort();
    (void)mod.file_name();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t pick = data[0] % 9;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    // The file records are read from bytes, not from a parsed value: their reader parses itself.
    if (pick == 7) {
        write_file(scratch_root() / "auth.json", text);
        (void)load_stored(scratch_root());
        return 0;
    }
    if (pick == 8) {
        write_file(scratch_root() / "installed_pack.json", text);
        (void)read_installed_pack_version(scratch_root());
        return 0;
    }
    auto json = parse_json(text);
    if (!json) return 0;
    switch (pick) {
        case 0: (void)decode_servers_file(*json); break;
        case 1: (void)Config::from_json(*json); break;
        case 2:
            if (auto pack = Pack::from_json(*json)) {
                for (const auto& mod : pack->mods) check_mod(mod);
            }
            break;
        case 3:
            if (auto mod = Mod::from_json(*json)) check_mod(*mod);
            break;
        case 4:
            if (auto manifest = decode_app_manifest(*json)) {
                for (const auto& [os, bin] : manifest->bin) (void)is_confined_exec(bin.exec);
            }
            break;
        case 5: (void)decode_installed(*json); break;
        case 6: (void)decode_app_bin(*json); break;
    }
    (void)dump_compact(*json);
    return 0;
}
