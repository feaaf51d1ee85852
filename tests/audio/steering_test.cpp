// The steering step on its own: which regime a buffer falls in (start afresh, quick, steady), and the
// speed each gives, as numbers a reader can check by hand. 25 fps at 48 kHz, buffers of 10 ms.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "app/audio/steering.hpp"

namespace {

constexpr double rate = 48000.0;
constexpr double fps = 25.0;
constexpr std::uint64_t acquire_samples = static_cast<std::uint64_t>(app::acquire_s * rate);
// The output sample of the buffer: well past the acquisition that began at sample 0.
constexpr std::uint64_t settled = 10 * acquire_samples;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

app::Steering locked_steering(bool steady, double pull) {
    app::Steering s;
    s.pace = 1.0 + 20e-6;
    s.speed = s.pace;
    s.pull = pull;
    s.acquire_until_sample = acquire_samples;
    s.quick_until_sample = 0;
    s.steady = steady;
    return s;
}

struct Case {
    std::string name;
    app::Steering before;
    std::uint64_t first_sample;
    double error;  // frames
    double moved;  // frames
    bool resync;
    double paced;
    double steady_paced;
    // What comes out.
    bool restart;
    bool jumped;
    double speed;
    bool steady;
};

TEST(Steering, EachRegimeGivesItsSpeed) {
    const app::Steering fresh;
    const app::Steering acquiring = [] {
        app::Steering s;
        s.acquire_until_sample = acquire_samples;
        return s;
    }();
    // The steady pull for an error of 0.01 frames (400 us): the bound sqrt(50e-6 * 400e-6) = 141.4e-6 is
    // above 400e-6 / 3 s = 133.3e-6, so the error over the steering time pulls.
    const double pull_small = 0.01 / fps / app::steering_time_s;
    // For 0.02 frames (800 us) the braking bound, sqrt(50e-6 * 800e-6) = 200e-6, is the lesser.
    const double pull_braked = 200e-6;
    const double step = app::max_speed_change_per_s * 0.01;  // the pull's change over one buffer
    const double pace = 1.0 + 20e-6;
    const Case cases[] = {
        {"a start takes the steady pace at once", fresh, 0, 0.0, 0.0, true, 1.0003, 1.0001, true, false, 1.0001, false},
        {"a start while the pace is unknown plays at 1", fresh, 0, 0.0, 0.0, true, nan, nan, true, false, 1.0, false},
        {"acquiring: an error is steered in 0.3 s on the loop's pace", acquiring, 4800, 0.03, 0.0, false, 1.0002,
         1.0001, false, false, 1.0002 * (1.0 + 0.03 / (fps * 0.3)), false},
        {"acquiring: a moved timeline is steered, not taken", acquiring, 4800, 0.06, 0.06, false, 1.0, 1.0, false,
         false, 1.0 + 0.06 / (fps * 0.3), false},
        {"acquiring: the quick speed is held within 1 %", acquiring, 4800, 5.0, 0.0, false, 1.0, 1.0, false, false,
         1.01, false},
        {"acquiring: half a second off starts afresh", acquiring, 4800, 12.6, 0.0, false, 1.0, 1.0, true, false, 1.0,
         false},
        {"locked: the timeline moved 2 ms and more is a jump", locked_steering(true, 0.0), settled, 0.06, 0.06, false,
         1.0, 1.0, true, true, 1.0, false},
        {"locked: the timeline moved, the error stayed small: steered", locked_steering(true, 0.0), settled, 0.02, 0.06,
         false, 1.0, pace, false, false, pace * (1.0 + step), true},
        {"locked: an error that is not a number starts afresh", locked_steering(true, 0.0), settled, nan, 0.0, false,
         1.0, 1.0, true, false, 1.0, false},
        {"locked: the first steady buffer takes its pull at once", locked_steering(false, 0.0), settled, 0.01, 0.0,
         false, 1.0, pace, false, false, pace * (1.0 + pull_small), true},
        {"locked: the pull is braked so as not to overshoot", locked_steering(false, 0.0), settled, 0.02, 0.0, false,
         1.0, pace, false, false, pace * (1.0 + pull_braked), true},
        {"locked: the pull changes no faster than a crystal", locked_steering(true, 0.0), settled, -0.02, 0.0, false,
         1.0, pace, false, false, pace * (1.0 - step), true},
        {"locked: an error the output built up over 1 ms is steered quickly", locked_steering(true, 0.0), settled, 0.03,
         0.0, false, 1.0002, pace, false, false, 1.0002 * (1.0 + 0.03 / (fps * 0.3)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app::SteeringInput in;
        in.first_sample = c.first_sample;
        in.buffer_s = 0.01;
        in.sample_rate = rate;
        in.frames_per_second = fps;
        in.error = c.error;
        in.moved = c.moved;
        in.resync = c.resync;
        in.paced = c.paced;
        in.steady_paced = c.steady_paced;
        const app::SteeringStep step_out = app::steer(c.before, in);
        EXPECT_EQ(step_out.restart, c.restart);
        EXPECT_EQ(step_out.jumped, c.jumped);
        EXPECT_NEAR(step_out.next.speed, c.speed, 1e-12);
        EXPECT_EQ(step_out.next.steady, c.steady);
        if (c.restart) {
            EXPECT_EQ(step_out.next.acquire_until_sample, c.first_sample + acquire_samples) << "acquires afresh";
            EXPECT_EQ(step_out.next.pace, step_out.next.speed);
        }
    }
}

// An error the output built up keeps the quick steering on for the acquisition's length from the buffer
// that saw it, even once it has shrunk below 1 ms; then the steady pull takes over.
TEST(Steering, QuickSteeringLastsFromTheLastLargeError) {
    app::Steering s;
    s.acquire_until_sample = acquire_samples;
    s.steady = true;
    app::SteeringInput in;
    in.buffer_s = 0.01;
    in.sample_rate = rate;
    in.frames_per_second = fps;
    in.first_sample = settled;
    in.error = 0.03;  // 1.2 ms
    s = app::steer(s, in).next;
    EXPECT_EQ(s.quick_until_sample, settled + acquire_samples);
    EXPECT_FALSE(s.steady);
    in.error = 0.001;
    in.first_sample = settled + acquire_samples - 480;
    s = app::steer(s, in).next;
    EXPECT_FALSE(s.steady) << "still within the quick steering";
    in.first_sample = settled + acquire_samples;
    s = app::steer(s, in).next;
    EXPECT_TRUE(s.steady) << "steady once it has run out";
}

// The pace follows the steady estimate over about a second, not at once.
TEST(Steering, PaceFollowsTheSteadyEstimateOverASecond) {
    app::Steering s = locked_steering(true, 0.0);
    s.pace = 1.0;
    app::SteeringInput in;
    in.buffer_s = 0.01;
    in.sample_rate = rate;
    in.frames_per_second = fps;
    in.first_sample = settled;
    in.steady_paced = 1.0001;
    const app::Steering after = app::steer(s, in).next;
    EXPECT_NEAR(after.pace, 1.0 + 0.0001 * 0.01 / app::pace_smoothing_s, 1e-15);
    in.steady_paced = nan;
    EXPECT_EQ(app::steer(s, in).next.pace, 1.0) << "an estimate that is not a number is not followed";
}

}  // namespace
