#pragma once

#include <cstdint>

#include "core/crash_rules.h"
#include "core/json.h"
#include "main/config_memory.h"

namespace torvane {

// The heap the page offers after the game ran out of memory: half as much again (at least 1024 MB
// more), rounded down to 512, within the machine's maximum. 0 when the heap is at that maximum.
uint32_t raised_heap_mb(uint32_t ram_mb, const MemoryChoice& memory);
// The heap offered when the JVM could not reserve it: the machine's default when that is smaller,
// else half, never below 1024 MB. 0 when nothing smaller is left to offer.
uint32_t lowered_heap_mb(uint32_t ram_mb, const MemoryChoice& memory);

// What the page offers for a known cause of a game crash, in the game-exited event's "action":
//   out_of_memory, heap_reservation: {"ram_mb": N} (the page's one-click memory change);
//   mod_resolution: {"mods": [names]} (the mods the loader named);
//   java_version: {"java_path": null} when the player chose a Java (back to the provided one);
// null when there is nothing to offer.
Json crash_action(const CrashCause& cause, const EffectiveConfig& settings);

}  // namespace torvane
