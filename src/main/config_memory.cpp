/*
 * Derives the game's heap from the machine's physical memory and the saved setting.
 * load_effective_config reads the file, passes the saved value to choose_memory only when the file
 * itself gave one, and copies the choice back, so config.ram_mb and memory.ram_mb hold the same
 * number. The file is not written.
 */
#include "main/config_memory.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace torvane {
namespace {

constexpr uint32_t STEP_MB = 512;
constexpr uint32_t DEFAULT_MIN_MB = 2048;
constexpr uint32_t DEFAULT_MAX_MB = 8192;
constexpr uint32_t SLIDER_TOP_MB = 16384;  // the page's maximum before it followed the machine
constexpr uint32_t LOWEST_MAX_MB = 1024;
constexpr uint64_t SYSTEM_ROOM_MIN_MB = 1536;

uint64_t round_down(uint64_t mb) { return mb / STEP_MB * STEP_MB; }

}  // namespace

uint64_t machine_memory_mb() {
    if (const char* forced = std::getenv("TORVANE_MACHINE_MB"); forced != nullptr && *forced != '\0') {
        uint64_t mb = 0;
        const char* end = forced + std::strlen(forced);
        auto [ptr, ec] = std::from_chars(forced, end, mb);
        // The whole text has to be a number: "lots" or "16g" falls through to the real machine,
        // while "0" is returned and means unknown.
        if (ec == std::errc() && ptr == end) return mb;
    }
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    // Pages of 4096 bytes go 256 to the megabyte; dividing by that avoids multiplying two large
    // numbers.
    return static_cast<uint64_t>(pages) / (1024 * 1024 / static_cast<uint64_t>(page_size));
}

MemoryBounds memory_bounds(uint64_t machine_mb) {
    if (machine_mb == 0) return {Config{}.ram_mb, SLIDER_TOP_MB};
    // 8192 MB: room 2048, usable 6144, a third is 2730 and rounds to 2560. 2048 MB: room 1536,
    // usable 512, raised to 1024; the third is raised to 2048, then cut to 1024 by the last min.
    const uint64_t room = std::max(SYSTEM_ROOM_MIN_MB, machine_mb / 4);
    const uint64_t usable = machine_mb > room ? round_down(machine_mb - room) : 0;
    const auto max_mb = static_cast<uint32_t>(std::clamp<uint64_t>(usable, LOWEST_MAX_MB, SLIDER_TOP_MB));
    const auto third = static_cast<uint32_t>(std::clamp<uint64_t>(round_down(machine_mb / 3), DEFAULT_MIN_MB, DEFAULT_MAX_MB));
    return {std::min(third, max_mb), max_mb};
}

MemoryChoice choose_memory(std::optional<uint32_t> saved, uint64_t machine_mb) {
    const MemoryBounds bounds = memory_bounds(machine_mb);
    MemoryChoice choice{bounds.default_mb, std::nullopt, bounds.max_mb, machine_mb};
    if (!saved) return choice;
    if (*saved > bounds.max_mb) {
        choice.ram_mb = bounds.max_mb;
        choice.saved_mb = *saved;
    } else {
        choice.ram_mb = *saved;
    }
    return choice;
}

Json EffectiveConfig::to_json() const {
    Json j = config.to_json();
    j["ram_max_mb"] = memory.max_mb;
    j["machine_mb"] = memory.machine_mb;
    j["ram_saved_mb"] = memory.saved_mb ? Json(*memory.saved_mb) : Json(nullptr);
    return j;
}

EffectiveConfig load_effective_config(const fs::path& root, uint64_t machine_mb) {
    LoadedConfig loaded = read_config(root);
    EffectiveConfig out{loaded.config, choose_memory(loaded.ram_saved ? std::optional(loaded.config.ram_mb) : std::nullopt, machine_mb)};
    out.config.ram_mb = out.memory.ram_mb;
    return out;
}

}  // namespace torvane
