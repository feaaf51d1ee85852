/*
 * Pins down the packed timecode layout and its text form, the starting values of the shared state,
 * the gain cell and the process clock, each in a test of its own.
 */
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "live/live_state.hpp"
#include "timesync/clock.hpp"

namespace {

TEST(PackedTimecode, LanesFromTheTopDown) {
    // Four 16-bit lanes with hours on top, so 1, 2, 3, 4 read in order in the hex literal.
    EXPECT_EQ(live::pack_timecode({1, 2, 3, 4}), 0x0001'0002'0003'0004u);
    EXPECT_EQ(live::unpack_timecode(0x0001'0002'0003'0004u), (live::Timecode{1, 2, 3, 4}));
    // Readers take the low 8 bits of each lane.
    EXPECT_EQ(live::unpack_timecode(0xFF01'FF02'FF03'FF04u), (live::Timecode{1, 2, 3, 4}));
}

TEST(PackedTimecode, TextIsZeroPaddedToAtLeastTwoDigits) {
    EXPECT_EQ(live::format_timecode({}), "00:00:00:00");
    EXPECT_EQ(live::format_timecode({1, 2, 3, 4}), "01:02:03:04");
    EXPECT_EQ(live::format_timecode({23, 59, 59, 29}), "23:59:59:29");
    // Two digits is a minimum width, and out-of-range fields are printed as they are, neither
    // wrapped nor clamped.
    EXPECT_EQ(live::format_timecode({255, 75, 100, 9}), "255:75:100:09");
}

TEST(LiveTimecodeState, StartsAtZero) {
    const live::LiveTimecodeState state;
    EXPECT_EQ(state.display_timecode.load(), 0u);
    EXPECT_EQ(state.last_tc_us.load(), 0u);
    EXPECT_EQ(state.last_update_us.load(), 0u);
    EXPECT_EQ(state.readout_fps.load(), 0);
    EXPECT_EQ(state.link_status.load(), static_cast<std::uint8_t>(live::LinkStatus::Idle));
}

TEST(GainCell, HoldsAnyFloatAsStored) {
    live::GainCell gain;
    EXPECT_EQ(gain.load(), 1.0f);
    for (float value : {0.25f, 1.5f, -0.5f, std::numeric_limits<float>::infinity()}) {
        gain.store(value);
        EXPECT_EQ(gain.load(), value);
    }
    // NaN is unequal even to itself, so it can't join the equality loop above.
    gain.store(std::nanf(""));
    EXPECT_TRUE(std::isnan(gain.load()));
}

TEST(ProcessClock, OneStartInstantForConcurrentFirstCalls) {
    // Sized before any thread starts, so each thread writes its own slot and no reallocation moves
    // it; the slots are read after the joins.
    std::vector<std::chrono::steady_clock::time_point> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen) {
        threads.emplace_back([&slot] { slot = timesync::start(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const auto& instant : seen) {
        EXPECT_EQ(instant, seen.front());
    }
    const auto a = timesync::now_us();
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    const auto b = timesync::now_us();
    EXPECT_GE(b - a, 3000u);
    // Partial microseconds are cut off, not rounded: 1999 ns counts as 1.
    EXPECT_EQ(timesync::us_since_start(timesync::start() + std::chrono::nanoseconds(1999)), 1u);
}

}  // namespace
