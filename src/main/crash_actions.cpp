/*
 * Picks the single change to offer for a recognised crash cause. The heap functions work from the
 * heap in use and the machine's bounds, and crash_action turns their 0 into null.
 */
#include "main/crash_actions.h"

#include <algorithm>

namespace torvane {

uint32_t raised_heap_mb(uint32_t ram_mb, const MemoryChoice& memory) {
    // The sum is 64-bit, so a huge setting cannot wrap. 5632 wants 8448, rounded to 8192, then cut
    // to a maximum of 6144.
    const uint64_t wanted = (uint64_t{ram_mb} + std::max<uint64_t>(1024, ram_mb / 2)) / 512 * 512;
    const auto offered = static_cast<uint32_t>(std::min<uint64_t>(wanted, memory.max_mb));
    return offered > ram_mb ? offered : 0;
}

uint32_t lowered_heap_mb(uint32_t ram_mb, const MemoryChoice& memory) {
    const uint32_t fallback = memory_bounds(memory.machine_mb).default_mb;
    // With a default of 2560, 6144 gives 2560; 2560 itself gives 1280, rounded to 1024.
    const uint32_t offered = fallback < ram_mb ? fallback : std::max<uint32_t>(ram_mb / 2 / 512 * 512, 1024);
    return offered < ram_mb ? offered : 0;
}

Json crash_action(const CrashCause& cause, const EffectiveConfig& settings) {
    const uint32_t ram = settings.config.ram_mb;
    if (cause.id == "out_of_memory" || cause.id == "heap_reservation") {
        const uint32_t offered =
            cause.id == "out_of_memory" ? raised_heap_mb(ram, settings.memory) : lowered_heap_mb(ram, settings.memory);
        if (offered == 0) return nullptr;
        return Json{{"ram_mb", offered}};
    }
    if (cause.id == "mod_resolution" && !cause.mods.empty()) return Json{{"mods", cause.mods}};
    if (cause.id == "java_version" && settings.config.java_path) return Json{{"java_path", nullptr}};
    return nullptr;
}

}  // namespace torvane
