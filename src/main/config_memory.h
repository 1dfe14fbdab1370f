#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "main/config.h"

namespace torvane {

// The machine's physical memory in megabytes. TORVANE_MACHINE_MB (a decimal number of
// megabytes) stands in for it when set: tests and demos size a machine at will. 0 when
// neither says anything.
uint64_t machine_memory_mb();

// What a machine of `machine_mb` offers the game's heap, in megabytes.
//   default: a third of the machine, rounded down to 512, kept within 2048–8192 and below max;
//   max (the slider's top): the machine minus what the system keeps for itself (a quarter of
//   it, at least 1536 MB), rounded down to 512, at least 1024 and at most 16384.
// An unknown machine (0) gets the settings' own default and the page's former maximum.
struct MemoryBounds {
    uint32_t default_mb;
    uint32_t max_mb;
};
MemoryBounds memory_bounds(uint64_t machine_mb);

// The heap a play uses and get_config answers: the saved value, brought down to the
// machine's maximum when it was saved for a bigger machine.
struct MemoryChoice {
    uint32_t ram_mb;                      // what the game gets
    std::optional<uint32_t> saved_mb;     // the saved value, when it was brought down
    uint32_t max_mb;
    uint64_t machine_mb;
};
// `saved` is the value of config.json, nothing when the file holds none (the machine's default).
MemoryChoice choose_memory(std::optional<uint32_t> saved, uint64_t machine_mb);

// The settings as the page and a play see them: config.json with ram_mb chosen for this machine.
struct EffectiveConfig {
    Config config;
    MemoryChoice memory;

    // {"ram_mb", "java_path", "server", "ram_max_mb", "machine_mb", "ram_saved_mb"}: the three
    // keys of the file first; ram_saved_mb is null unless the saved value was brought down.
    Json to_json() const;
};
EffectiveConfig load_effective_config(const fs::path& root, uint64_t machine_mb = machine_memory_mb());

}  // namespace torvane
