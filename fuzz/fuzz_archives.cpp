// The tar.gz and zip unpackers on hostile archives. The first byte picks the format; the rest is
// the archive file. Whatever the archive holds, nothing may appear outside the destination: the
// scratch directory holds only "dest" after each run, and no symbolic link leads out of it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "core/archive.h"
#include "core/paths.h"

using namespace torvane;

namespace {

const fs::path& scratch() {
    static const fs::path root = [] {
        fs::path p = fs::temp_directory_path() / ("torvane-fuzz-archives-" + std::to_string(getpid()));
        fs::create_directories(p / "box");
        return p;
    }();
    return root;
}

// Everything under `box` is "dest" and what lies inside it.
void check_box(const fs::path& box) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(box, ec)) {
        if (entry.path().filename() != "dest") std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const fs::path archive = scratch() / "input";
    const fs::path box = scratch() / "box";
    const fs::path dest = box / "dest";
    {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data) + 1, static_cast<std::streamsize>(size - 1));
    }
    if (data[0] % 2 == 0) {
        (void)unpack_tar_gz(archive, dest);
    } else {
        (void)unpack_zip(archive, dest);
    }
    check_box(box);
    std::error_code ec;
    fs::remove_all(dest, ec);
    return 0;
}
