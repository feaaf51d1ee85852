// The timeline fit against sources whose true line is known: the slope it believes, and where its line
// stands, as the window grows.
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "timesync/timeline.hpp"

namespace {

constexpr double frames_per_us = 30000.0 / 1001.0 * 1e-6;

struct Case {
    std::string name;
    double source_ppm;
    // The receiver's delay over the first second of the session rises from 0 to this (a busy start);
    // the network adds exponential jitter of this mean throughout.
    double start_ramp_us;
    double jitter_us;
    double judged_at_s;
    double max_slope_error_ppm;
    double max_line_error_us;  // over the last second before judged_at_s
};

TEST(TimelineFit, BelievesASlopeOnlyWhenTheArrivalsShowIt) {
    const Case cases[] = {
        // Jitter and a slow start are not taken for a clock of the source's own.
        {"a busy first second, a source on our clock", 0, 450, 5, 6, 5, 50},
        {"a source on our clock, a jittery network", 0, 0, 500, 6, 20, 50},
        // A clock that is off shows within a second or two, and the line follows it.
        {"a source 1000 ppm fast, a jittery network", 1000, 0, 500, 2, 100, 400},
        {"a source 300 ppm slow, a quiet network", -300, 0, 20, 2, 30, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 random(7);
        std::exponential_distribution<double> jitter(1.0 / c.jitter_us);
        timesync::TimelineFit fit;
        timesync::restart_fit(fit, frames_per_us);
        const double per_us = frames_per_us * (1.0 + c.source_ppm * 1e-6);
        const double start_us = 1e6;
        double worst_line_us = 0.0;
        for (int frame = 0;; ++frame) {
            const double begins_us = start_us + frame / per_us;
            const double since_s = (begins_us - start_us) * 1e-6;
            if (since_s > c.judged_at_s) {
                break;
            }
            const double ramp_us = since_s < 1.0 ? c.start_ramp_us * since_s : 0.0;
            const auto arrival = static_cast<std::uint64_t>(begins_us + 200.0 + ramp_us + jitter(random));
            timesync::add_point(fit, {arrival, static_cast<double>(frame)});
            if (since_s >= c.judged_at_s - 1.0) {
                // The line against the source's own, arriving by the quickest path (200 us).
                const double truth = (static_cast<double>(arrival) - 200.0 - start_us) * per_us;
                worst_line_us =
                    std::max(worst_line_us, std::fabs(timesync::position_at(fit.line, arrival) - truth) / per_us);
            }
        }
        const double slope_error_ppm = (fit.line.per_us / per_us - 1.0) * 1e6;
        EXPECT_LT(std::fabs(slope_error_ppm), c.max_slope_error_ppm);
        EXPECT_LT(worst_line_us, c.max_line_error_us);
        std::printf("%-45s slope off by %6.1f ppm at %.0f s, line within %.0f us over the last second\n",
                    c.name.c_str(), slope_error_ppm, c.judged_at_s, worst_line_us);
    }
}

// A route that changes steps every arrival by the same amount: the floor moves, the source's clock does not.
// The window holding the step believes no slope from it, whether the source runs on our clock or its slope
// was shown before the step; once the step has left the window the line is the source's again.
TEST(TimelineFit, ARoutesStepTiltsNoSlope) {
    struct Step {
        std::string name;
        double source_ppm;
        double step_ms;  // the path longer by this much from 12 s to 24 s
    };
    const Step steps[] = {
        {"a source on our clock, a path 25 ms longer", 0, 25},
        {"a source on our clock, a path 25 ms shorter", 0, -25},
        {"a source 300 ppm fast, a path 25 ms longer", 300, 25},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        std::mt19937_64 random(11);
        std::exponential_distribution<double> jitter(1.0 / 200.0);
        timesync::TimelineFit fit;
        timesync::restart_fit(fit, frames_per_us);
        const double per_us = frames_per_us * (1.0 + step.source_ppm * 1e-6);
        const double start_us = 1e6;
        double worst_slope_ppm = 0.0;
        for (int frame = 0;; ++frame) {
            const double begins_us = start_us + frame / per_us;
            const double since_s = (begins_us - start_us) * 1e-6;
            if (since_s > 50.0) {
                break;
            }
            const double path_us = 30'000.0 + (since_s >= 12.0 && since_s < 24.0 ? step.step_ms * 1e3 : 0.0);
            timesync::add_point(
                fit, {static_cast<std::uint64_t>(begins_us + path_us + jitter(random)), static_cast<double>(frame)});
            if (since_s >= 6.0) {
                worst_slope_ppm = std::max(worst_slope_ppm, std::fabs((fit.line.per_us / per_us - 1.0) * 1e6));
            }
        }
        std::printf("%-45s slope at most %5.1f ppm off from 6 s on\n", step.name.c_str(), worst_slope_ppm);
        // The bound of a jittery window's slope; a step believed as a slope tilts it by hundreds of ppm.
        EXPECT_LT(worst_slope_ppm, 30.0);
    }
}

// The offset's uncertainty: nothing left where every payload came by the quickest path, about the jitter
// over the number of payloads where each came up to 20 ms late, and shrinking as they add up.
TEST(TimelineFit, TheOffsetsUncertaintyFollowsTheEarliestArrivals) {
    timesync::TimelineFit exact;
    timesync::restart_fit(exact, frames_per_us);
    for (int k = 0; k < 30; ++k) {
        timesync::add_point(exact, {1'000'000 + static_cast<std::uint64_t>(k / frames_per_us), 1000.0 + k});
    }
    EXPECT_NEAR(timesync::floor_uncertainty_us(exact), 0.0, 1.0);

    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> late_us(0.0, 20'000.0);
    timesync::TimelineFit jittery;
    timesync::restart_fit(jittery, frames_per_us);
    EXPECT_TRUE(std::isinf(timesync::floor_uncertainty_us(jittery)));
    double after_a_second = 0.0;
    for (int k = 0; k < 300; ++k) {
        timesync::add_point(jittery,
                            {1'000'000 + static_cast<std::uint64_t>(k / frames_per_us + late_us(random)), 1000.0 + k});
        if (k == 30) {
            after_a_second = timesync::floor_uncertainty_us(jittery);
        }
    }
    EXPECT_GT(after_a_second, 150.0);
    EXPECT_LT(after_a_second, 2'000.0);
    EXPECT_LT(timesync::floor_uncertainty_us(jittery), after_a_second);
}

}  // namespace
