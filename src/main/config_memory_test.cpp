#include "main/config_memory.h"

#include <gtest/gtest.h>

#include "fakes/test_env.h"
#include "main/crash_actions.h"

namespace torvane {
namespace {

// The default heap and the slider's top for machines of 2, 4, 8, 16 and 64 GB.
TEST(MemoryBounds, FollowTheMachine) {
    struct Case {
        uint64_t machine_mb;
        uint32_t default_mb, max_mb;
    } cases[] = {
        {2048, 1024, 1024},     // the system keeps 1536 MB: only the smallest heap is left
        {4096, 2048, 2560},     // was offered 4096 by default and up to 16384
        {8192, 2560, 6144},
        {16384, 5120, 12288},
        {65536, 8192, 16384},
        {0, 4096, 16384},       // unknown machine: as before
    };
    for (const Case& c : cases) {
        MemoryBounds b = memory_bounds(c.machine_mb);
        EXPECT_EQ(b.default_mb, c.default_mb) << c.machine_mb;
        EXPECT_EQ(b.max_mb, c.max_mb) << c.machine_mb;
        EXPECT_LT(b.max_mb, c.machine_mb == 0 ? UINT64_MAX : c.machine_mb) << c.machine_mb;
    }
}

// A value saved on a bigger machine is brought down (and said); get_config keeps its three keys
// first; a play's heap is the same value.
TEST(EffectiveConfig, SavedValueBroughtDownToTheMachine) {
    fakes::TempDir tmp;
    EffectiveConfig fresh = load_effective_config(tmp.path(), 8192);
    EXPECT_EQ(dump_compact(fresh.to_json()),
              R"({"ram_mb":2560,"java_path":null,"server":"vexo.torvane.net","ram_max_mb":6144,"machine_mb":8192,"ram_saved_mb":null})");

    ASSERT_TRUE(save_config(tmp.path(), Config{12288, std::nullopt, "vexo"}));
    EffectiveConfig small = load_effective_config(tmp.path(), 4096);
    EXPECT_EQ(dump_compact(small.to_json()),
              R"({"ram_mb":2560,"java_path":null,"server":"vexo","ram_max_mb":2560,"machine_mb":4096,"ram_saved_mb":12288})");
    EffectiveConfig big = load_effective_config(tmp.path(), 65536);
    EXPECT_EQ(big.config.ram_mb, 12288u);
    EXPECT_FALSE(big.memory.saved_mb);
    // Nothing is written back: the file keeps the player's value for the bigger machine.
    EXPECT_EQ(load_config(tmp.path()).ram_mb, 12288u);

    fakes::ScopedEnv env;
    env.set("TORVANE_MACHINE_MB", "16384");
    EXPECT_EQ(machine_memory_mb(), 16384u);
    env.set("TORVANE_MACHINE_MB", "lots");
    EXPECT_GT(machine_memory_mb(), 0u);  // the real machine
}

TEST(CrashActions, MemoryOffersStayWithinTheMachine) {
    const MemoryChoice machine8 = choose_memory(std::nullopt, 8192);  // max 6144, default 2560
    EXPECT_EQ(raised_heap_mb(2048, machine8), 3072u);
    EXPECT_EQ(raised_heap_mb(4096, machine8), 6144u);
    EXPECT_EQ(raised_heap_mb(5632, machine8), 6144u);
    EXPECT_EQ(raised_heap_mb(6144, machine8), 0u);  // nothing more to give
    EXPECT_EQ(lowered_heap_mb(6144, machine8), 2560u);
    EXPECT_EQ(lowered_heap_mb(2560, machine8), 1024u);
    EXPECT_EQ(lowered_heap_mb(1024, machine8), 0u);

    EffectiveConfig settings{Config{4096, "/opt/java8/bin/java", "vexo"}, machine8};
    EXPECT_EQ(dump_compact(crash_action(CrashCause{"out_of_memory", "", {}}, settings)), R"({"ram_mb":6144})");
    EXPECT_EQ(dump_compact(crash_action(CrashCause{"heap_reservation", "", {}}, settings)), R"({"ram_mb":2560})");
    EXPECT_EQ(dump_compact(crash_action(CrashCause{"mod_resolution", "", {"Sodium"}}, settings)), R"({"mods":["Sodium"]})");
    EXPECT_EQ(dump_compact(crash_action(CrashCause{"java_version", "", {}}, settings)), R"({"java_path":null})");
    EXPECT_EQ(dump_compact(crash_action(CrashCause{"opengl", "", {}}, settings)), "null");
    settings.config.java_path.reset();
    EXPECT_EQ(dump_compact(crash_action(CrashCause{"java_version", "", {}}, settings)), "null");
}

}  // namespace
}  // namespace torvane
