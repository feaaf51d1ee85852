// The waits of a link that reconnects by itself.
#include <chrono>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "quic/backoff.hpp"

namespace {

using namespace std::chrono_literals;
using quic::backoff_wait;
using quic::BackoffSchedule;
using quic::next_attempt;

// Checks the timing rules of reconnecting without a clock or a sleep: the random draw and the time
// a link was up are passed in as arguments, so rows can state exact results. One function turns an
// attempt number into a wait, the other picks the attempt number that follows. Waits come back in
// whole microseconds and are compared here in seconds.
double seconds(std::chrono::microseconds wait) { return static_cast<double>(wait.count()) / 1e6; }

TEST(Backoff, GrowsBy1Point6FromOneSecondUpTo30) {
    const BackoffSchedule schedule;
    struct Row {
        unsigned attempt;
        double wait_s;
    };
    // From attempt 1 the wait is 1.6^(n-1) seconds: attempt 8 gives 1.6^7 = 26.84, attempt 9 would
    // give 42.9 and is held at 30. The largest attempt number must end at the cap too, although
    // the bare power overflows a double.
    const Row rows[] = {
        {0, 1.0},
        {1, 1.0},
        {2, 1.6},
        {3, 2.56},
        {4, 4.096},
        {5, 6.5536},
        {6, 10.48576},
        {7, 16.777216},
        {8, 26.8435456},
        {9, 30.0},
        {10, 30.0},
        {1000, 30.0},
        {std::numeric_limits<unsigned>::max(), 30.0},
    };
    for (const auto& row : rows) {
        EXPECT_NEAR(seconds(backoff_wait(schedule, row.attempt, 0.0)), row.wait_s, 1e-6) << "attempt " << row.attempt;
    }
}

TEST(Backoff, JitterSpreadsEachWaitBy20PercentAndNeverPassesTheCap) {
    const BackoffSchedule schedule;
    struct Row {
        unsigned attempt;
        double draw;
        double wait_s;
    };
    // The wait is scaled by 1 + 0.2 * draw: attempt 2 with 0.5 gives 1.6 * 1.1 = 1.76. The cap
    // applies before and after that, so attempt 9 with -1 gives 30 * 0.8 = 24 and with 1 stays at
    // 30. A NaN draw counts as no jitter.
    const Row rows[] = {
        {1, -1.0, 0.8},         {1, 1.0, 1.2},  {2, 0.5, 1.76}, {8, 1.0, 30.0},  // 32.2 before the cap
        {9, -1.0, 24.0},        {9, 1.0, 30.0}, {1, -7.0, 0.8}, {1, 7.0, 1.2},   // draws outside [-1, 1] are clamped
        {1, std::nan(""), 1.0},
    };
    for (const auto& row : rows) {
        EXPECT_NEAR(seconds(backoff_wait(schedule, row.attempt, row.draw)), row.wait_s, 1e-6)
            << "attempt " << row.attempt << ", draw " << row.draw;
    }

    // Uniform draws fill the band on both sides.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> draw(-1.0, 1.0);
    double lowest = 10.0;
    double highest = 0.0;
    for (int i = 0; i < 2000; ++i) {
        // Attempt 3 waits 2.56 s without jitter, far enough below the cap that the quotient is the
        // bare jitter factor.
        const double wait = seconds(backoff_wait(schedule, 3, draw(random))) / 2.56;
        lowest = std::min(lowest, wait);
        highest = std::max(highest, wait);
    }
    EXPECT_GE(lowest, 0.8 - 1e-6);
    EXPECT_LE(highest, 1.2 + 1e-6);
    // Without these two, a jitter that is too narrow or one-sided would pass. About one draw in
    // twenty falls below 0.82, so 2000 draws reach it.
    EXPECT_LT(lowest, 0.82);
    EXPECT_GT(highest, 1.18);
}

TEST(Backoff, ALinkThatWorkedTenSecondsStartsAgainAtTheFirstWait) {
    const BackoffSchedule schedule;
    struct Row {
        unsigned attempt;
        std::chrono::microseconds connected_for;
        unsigned next;
    };
    // The threshold is inclusive: 10 s starts again at 1, one microsecond less goes on from 6 to
    // 7. The largest attempt number stays put instead of wrapping to 0.
    const Row rows[] = {
        {0, 0us, 1}, {1, 0us, 2},    {6, 9'999'999us, 7},  // connected, but not long enough
        {6, 10s, 1}, {40, 3600s, 1}, {std::numeric_limits<unsigned>::max(), 0us, std::numeric_limits<unsigned>::max()},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(next_attempt(schedule, row.attempt, row.connected_for), row.next)
            << "attempt " << row.attempt << ", connected " << row.connected_for.count() << " us";
    }
    // A scaled schedule keeps its own threshold.
    BackoffSchedule fast;
    fast.reset_after = 500ms;
    EXPECT_EQ(next_attempt(fast, 5, 500ms), 1u);
    EXPECT_EQ(next_attempt(fast, 5, 499ms), 6u);
}

}  // namespace
