#pragma once
// How the LTC's speed follows the source's timeline: one pure step per buffer, from the phase error
// (timeline minus generator), how far the timeline itself moved, and the two estimates of the pace.
//
// Three regimes: while the LTC acquires (just started) and while it recovers from an error the output
// built up, errors are steered away quickly on the loop's pace; once settled, the pull on the phase is
// slow, bounded so that it never overshoots, and changes no faster than a crystal drifts; an error too
// large to steer (a jump of the source, an output that lost its place) restarts the LTC at the timeline.
//
// Plain arithmetic on values: no lock, no allocation; safe on the audio render thread.

#include <cstdint>

namespace app {

// For this long after the LTC starts, the estimates it follows are young (the output clock's pace, the
// timeline fit's offset): errors are steered away within about `acquire_steering_time_s`, by up to 1 % of
// speed, as a receiver locking on expects. The same quick steering takes over for as long again whenever
// the output itself built up an error over `small_error_s` (a stall of a busy machine). Only an error over
// `acquire_resync_error_s` is taken at once.
inline constexpr double acquire_s = 2.5;
inline constexpr double acquire_steering_time_s = 0.3;
inline constexpr double acquire_resync_error_s = 0.5;
inline constexpr double small_error_s = 0.001;
// A timeline that moves by more than this at once (in seconds: a jump, a source that restarted, a new
// session that disagrees with the old) is not steered to but taken at once: the LTC starts afresh there.
inline constexpr double resync_error_s = 0.002;
// A small error is steered away over about this long, never faster than the speed may change.
inline constexpr double steering_time_s = 3.0;
// The LTC's speed changes by at most this much a second, so that a receiver resolving to it sees a
// crystal's steadiness: within any second its bits lie on a straight grid to a sample.
inline constexpr double max_speed_change_per_s = 50e-6;
// The estimates of the two paces (the source's, from the timeline fit; the card's, from the output
// clock) step with each payload and each buffer; the speed follows their average over about this long.
inline constexpr double pace_smoothing_s = 1.0;

// What the steering carries from one buffer to the next; taken afresh when the LTC starts.
struct Steering {
    // The pace (timeline frames per encoder frame at the output's rate), smoothed, and the speed the last
    // buffer played at.
    double pace = 1.0;
    double speed = 1.0;
    // The share of the speed that pulls the phase onto the timeline.
    double pull = 0.0;
    // Until these output samples the quick steering runs: the acquisition after a start, and the recovery
    // from an error the output built up; whether the steady steering has begun since.
    std::uint64_t acquire_until_sample = 0;
    std::uint64_t quick_until_sample = 0;
    bool steady = false;
};

// One buffer's view of the timeline against the generator.
struct SteeringInput {
    // The output sample the buffer starts at, its length and the output's sample rate.
    std::uint64_t first_sample = 0;
    double buffer_s = 0.0;
    double sample_rate = 48000.0;
    double frames_per_second = 25.0;
    // Timeline position minus generator position at the buffer's first sample, and how far the timeline
    // itself (or the offset on it) moved since the last buffer; both in frames, 0 on a start.
    double error = 0.0;
    double moved = 0.0;
    // The LTC starts afresh whatever the error: from silence, a new generator, a break in the output.
    bool resync = false;
    // Timeline frames per output sample against the encoder's own: as the output clock has it now, and
    // over the last seconds of its readings (either may be non-finite while it learns).
    double paced = 1.0;
    double steady_paced = 1.0;
};

struct SteeringStep {
    Steering next;
    // The LTC starts afresh at the timeline (the speed is then the pace); `jumped`: because the timeline
    // moved by more than a small error once locked, the source's doing.
    bool restart = false;
    bool jumped = false;
};

SteeringStep steer(const Steering& steering, const SteeringInput& in);

}  // namespace app
