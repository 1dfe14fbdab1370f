#include "core/open_files.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

namespace torvane {
namespace {

// The room for transfers is judged from the descriptors held when a batch starts, not from a
// fixed guess: descriptors opened after the program started (a window's) leave fewer transfers,
// one fewer for every two held, and never none.
TEST(OpenFiles, TransfersLeaveRoomForTheDescriptorsHeldWhenABatchStarts) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const size_t open_at_start = open_descriptors();
    ASSERT_GE(open_at_start, 3u);
    rlimit low = saved;
    low.rlim_cur = open_at_start + 100;
    ASSERT_TRUE(saved.rlim_max == RLIM_INFINITY || low.rlim_cur <= saved.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    const size_t with_none = transfers_within_open_files(64);
    std::vector<int> held;
    const auto hold = [&](size_t n) {
        for (size_t i = 0; i < n; ++i) held.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    };
    hold(30);
    const size_t with_30 = transfers_within_open_files(64);
    EXPECT_EQ(open_descriptors(), open_at_start + 30);
    hold(60);
    const size_t with_90 = transfers_within_open_files(64);
    for (int fd : held) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_GT(with_none, 15u);
    EXPECT_EQ(with_30, with_none - 15);
    EXPECT_EQ(with_90, 1u);
}

}  // namespace
}  // namespace torvane
