// The windowed minimum round trip, driven by injected clock readings.
#include <cstdint>

#include <gtest/gtest.h>

#include "timesync/sync.hpp"

namespace {

using timesync::RttSample;
using timesync::TimeSyncState;

// The echo that yields a round trip of `rtt_ticks` when processed at `now_us`.
std::uint32_t echo_for(std::uint64_t now_us, std::uint32_t rtt_ticks) {
    // The subtraction may wrap below zero, and the mask brings it back into 24 bits: at time 0 a
    // round trip of 100 ticks gives 16777116.
    return (timesync::tick_stamp(now_us) - rtt_ticks) & timesync::tick_mask;
}

void reply(TimeSyncState& state, std::uint64_t now_us, std::uint32_t rtt_ticks) {
    state.on_probe(echo_for(now_us, rtt_ticks), now_us);
}

// Zero stands for "no reply yet". The first sample goes into all three choices, so each later
// comparison has a real value to work against.
TEST(TimeSync, FirstReplyFillsAllThreeChoices) {
    TimeSyncState state;
    EXPECT_EQ(state.min_rtt_ticks(), 0u);
    reply(state, 1'000'000, 100);
    const RttSample expected{1'000'000, 100};
    EXPECT_TRUE(state.initialised);
    EXPECT_EQ(state.best, expected);
    EXPECT_EQ(state.second_choice, expected);
    EXPECT_EQ(state.third_choice, expected);
    EXPECT_EQ(state.min_rtt_ticks(), 100u);
}

// Pins the limits on both sides. The age limit is exclusive: 13'000'000 is exactly 10 s after the
// third choice and keeps the window, one microsecond more resets it. Round trips compare modulo
// 2^24, so a difference of 2^23 + 1 counts as negative, that is, smaller than best.
TEST(TimeSync, ResetsOnAnEqualOrSmallerSampleOrAStaleThirdChoice) {
    struct Row {
        const char* name;
        std::uint64_t at_us;
        std::uint32_t rtt_ticks;
        bool resets;
    };
    // The window before each row: best 100 at 1 s, second 120 at 2 s, third 130 at 3 s.
    const Row rows[] = {
        {"equal counts as at most", 4'000'000, 100, true},
        {"smaller", 4'000'000, 90, true},
        {"larger, window fresh", 4'000'000, 125, false},
        {"no reply for over 10 s after the third choice", 13'000'001, 5000, true},
        {"exactly 10 s after the third choice", 13'000'000, 5000, false},
        {"more than 2^23 above best wraps below it", 4'000'000, 100 + (1u << 23) + 1, true},
        {"exactly 2^23 above best does not", 4'000'000, 100 + (1u << 23), false},
    };
    for (const auto& row : rows) {
        // Every row gets a fresh state, so one row's reset cannot affect the next.
        TimeSyncState state;
        state.initialised = true;
        state.best = {1'000'000, 100};
        state.second_choice = {2'000'000, 120};
        state.third_choice = {3'000'000, 130};
        reply(state, row.at_us, row.rtt_ticks);
        const RttSample sample{row.at_us, row.rtt_ticks & timesync::tick_mask};
        // A reset shows as the new sample in all three choices. A row that does not reset may
        // still change some of them, as 125 replaces the third choice.
        EXPECT_EQ(state.best == sample && state.second_choice == sample && state.third_choice == sample, row.resets)
            << row.name;
    }
}

TEST(TimeSync, InsertsBelowTheChoiceItBeats) {
    TimeSyncState state;
    state.initialised = true;
    state.best = {1'000'000, 100};
    state.second_choice = {2'000'000, 120};
    state.third_choice = {3'000'000, 130};

    // 125 beats only the third choice, 130, so the second keeps its 120.
    reply(state, 4'000'000, 125);
    EXPECT_EQ(state.second_choice, (RttSample{2'000'000, 120}));
    EXPECT_EQ(state.third_choice, (RttSample{4'000'000, 125}));

    // 110 beats the second choice but not best. It must replace the third as well, or the 125 left
    // there would be an older and worse fallback.
    reply(state, 4'100'000, 110);
    EXPECT_EQ(state.best, (RttSample{1'000'000, 100}));
    EXPECT_EQ(state.second_choice, (RttSample{4'100'000, 110}));
    EXPECT_EQ(state.third_choice, (RttSample{4'100'000, 110}));

    reply(state, 4'200'000, 140);  // above every choice: nothing changes
    EXPECT_EQ(state.third_choice, (RttSample{4'100'000, 110}));
}

// At 10.6 s best is 10.6 s old and the second choice 10.1 s, both past the window, while the third
// is only 1.6 s old. One shift would leave the stale 120 as best; the second shift brings up 130,
// and the new 150 fills the places behind it.
TEST(TimeSync, AgedBestShiftsTwiceWhenTheSecondChoiceIsStaleToo) {
    TimeSyncState state;
    state.initialised = true;
    state.best = {0, 100};
    state.second_choice = {500'000, 120};
    state.third_choice = {9'000'000, 130};
    reply(state, 10'600'000, 150);
    EXPECT_EQ(state.best, (RttSample{9'000'000, 130}));
    EXPECT_EQ(state.second_choice, (RttSample{10'600'000, 150}));
    EXPECT_EQ(state.third_choice, (RttSample{10'600'000, 150}));
}

// 100 ticks at 0 s, then 110 ticks every 50 ms: the old minimum ages out after ten seconds and the
// probes carry the newer one from then on.
TEST(TimeSync, OldMinimumAgesOutOfTheWindow) {
    TimeSyncState state;
    reply(state, 0, 100);
    for (std::uint64_t t = 50'000; t <= 12'000'000; t += 50'000) {
        // The copy lets the early steps show that a reply of 110 moves nothing at first.
        const TimeSyncState before = state;
        reply(state, t, 110);
        if (t < 2'550'000) {
            EXPECT_EQ(state.best, before.best) << t;
            EXPECT_EQ(state.second_choice, before.second_choice) << t;
            EXPECT_EQ(state.third_choice, before.third_choice) << t;
        }
        // First step more than a quarter of the window, 2.5 s, after the lone minimum: the later
        // choices take a newer sample although it is larger, so a successor is ready when best
        // expires.
        if (t == 2'550'000) {
            EXPECT_EQ(state.second_choice, (RttSample{t, 110}));
            EXPECT_EQ(state.third_choice, (RttSample{t, 110}));
        }
        // 5.05 s after the second choice was filled at 2.55 s, just over half the window, the
        // third must hold the current reply.
        if (t == 7'600'000) {
            EXPECT_EQ(state.third_choice, (RttSample{t, 110}));
        }
        // At exactly 10 s the old minimum still stands; the step at 10.05 s is the first past the
        // window.
        if (t < 10'050'000) {
            EXPECT_EQ(state.best, (RttSample{0, 100})) << t;
            EXPECT_EQ(state.min_rtt_ticks(), 100u) << t;
        } else {
            EXPECT_EQ(state.best.rtt_ticks, 110u) << t;
            // The new best is a promoted choice, and no 110 was stored before 2.55 s. The exact
            // time is left open.
            EXPECT_GE(state.best.at_us, 2'550'000u) << t;
            EXPECT_EQ(state.min_rtt_ticks(), 110u) << t;
        }
    }
}

TEST(TimeSync, RoundTripAcrossTheTickWrap) {
    TimeSyncState state;
    // Stamped 40 ticks before the 24-bit wrap, processed 60 ticks after it.
    const std::uint64_t wrap_us = std::uint64_t{timesync::tick_modulus} * timesync::us_per_tick;
    // The clock's stamp is 60 and the echo is 2^24 - 40, so the difference modulo 2^24 is 40 + 60
    // = 100 ticks.
    state.on_probe(timesync::tick_modulus - 40, wrap_us + 60 * timesync::us_per_tick);
    EXPECT_EQ(state.best.rtt_ticks, 100u);
    // Only the low 24 bits of the echo count.
    TimeSyncState high_bits;
    // Same echo with the top byte set; the result must not change.
    high_bits.on_probe(0xFF00'0000u | (timesync::tick_modulus - 40), wrap_us + 60 * timesync::us_per_tick);
    EXPECT_EQ(high_bits.best.rtt_ticks, 100u);
}

TEST(TimeSync, TickStampIsTheClockInTicksModulo24Bits) {
    EXPECT_EQ(timesync::tick_stamp(0), 0u);
    // A tick is 8 us and partial ticks are dropped, so 15 us is still tick 1.
    EXPECT_EQ(timesync::tick_stamp(15), 1u);
    // One full wrap plus 16 us leaves 2 ticks.
    EXPECT_EQ(timesync::tick_stamp(std::uint64_t{timesync::tick_modulus} * 8 + 16), 2u);
}

}  // namespace
