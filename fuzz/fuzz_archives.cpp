// The tar.gz and zip unpackers on hostile archives. The first byte picks the format; the rest is
// the archive file. Whatever the archive holds, nothing may appear outside the destination: the
// directories around it hold nothing new after each run, and nothing was written through a
// symbolic link under it to a place outside.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/archive.h"
#include "core/paths.h"

using namespace torvane;

namespace {

const fs::path& scratch() {
    // Never destroyed: the exit handler that removes it still needs the name.
    static const fs::path* root = [] {
        auto* p = new fs::path(fs::temp_directory_path() / ("torvane-fuzz-archives-" + std::to_string(getpid())));
        fs::create_directories(*p / "box");
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(scratch(), ec);
        });
        return p;
    }();
    return *root;
}

// The scratch directory holds only the input and "box", and "box" only "dest": an entry that
// climbs out of the destination shows here.
void check_parents() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(scratch(), ec)) {
        if (entry.path().filename() != "input" && entry.path().filename() != "box") std::abort();
    }
    for (const auto& entry : fs::directory_iterator(scratch() / "box", ec)) {
        if (entry.path().filename() != "dest") std::abort();
    }
}

// The entry names of the archive, read on their own (as relative, normalised paths).
std::vector<fs::path> entry_names(const fs::path& archive_file) {
    std::vector<fs::path> names;
    archive* reader = archive_read_new();
    archive_read_support_filter_all(reader);
    archive_read_support_format_all(reader);
    if (archive_read_open_filename(reader, archive_file.c_str(), 64 * 1024) == ARCHIVE_OK) {
        archive_entry* entry = nullptr;
        while (archive_read_next_header(reader, &entry) >= ARCHIVE_WARN) {
            if (const char* name = archive_entry_pathname(entry)) names.push_back(fs::path(name).lexically_normal());
            if (archive_read_data_skip(reader) < ARCHIVE_WARN) break;
        }
    }
    archive_read_free(reader);
    return names;
}

bool inside(const fs::path& path, const fs::path& dir) {
    auto rel = path.lexically_relative(dir);
    return !rel.empty() && *rel.begin() != "..";
}

// A symbolic link may lead anywhere, but nothing may be written through one: for every link under
// the destination that resolves outside it, no entry named through the link exists at its
// target with a change time from this run.
void check_links(const fs::path& dest, const std::vector<fs::path>& names, const timespec& started) {
    std::error_code ec;
    const fs::path real_dest = fs::canonical(dest, ec);
    if (ec) return;  // nothing was unpacked
    for (auto it = fs::recursive_directory_iterator(real_dest, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::error_code link_ec;
        if (!it->is_symlink(link_ec)) continue;
        const fs::path target = fs::weakly_canonical(it->path(), link_ec);
        if (link_ec || target == real_dest || inside(target, real_dest)) continue;
        const fs::path link = it->path().lexically_relative(real_dest);
        for (const fs::path& name : names) {
            const fs::path rest = name.lexically_relative(link);
            if (rest.empty() || *rest.begin() == ".." || rest == ".") continue;
            struct stat st{};
            if (::lstat((target / rest).c_str(), &st) != 0) continue;
            // Timestamps are taken from a coarse clock: allow one second before the start.
            if (st.st_ctim.tv_sec >= started.tv_sec - 1) std::abort();
        }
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
    timespec started{};
    clock_gettime(CLOCK_REALTIME, &started);
    if (data[0] % 2 == 0) {
        (void)unpack_tar_gz(archive, dest);
    } else {
        (void)unpack_zip(archive, dest);
    }
    check_parents();
    check_links(dest, entry_names(archive), started);
    std::error_code ec;
    fs::remove_all(dest, ec);
    return 0;
}
