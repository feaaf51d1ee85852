#pragma once
// When an output's samples are heard, on the process clock: a delay-locked loop over the readings an
// audio back end gives (now plus the output latency, for the first sample of each buffer). The loop
// smooths the jitter of those readings and learns the sound card's true pace against the process clock,
// as audio servers do for their own callbacks.

#include <cstdint>

namespace timesync {

struct SampleClock {
    // The loop's bandwidth: about how fast it follows a change of pace (and how much jitter it passes).
    static constexpr double bandwidth_hz = 1.5;
    // A reading this far from the loop's estimate means the output broke (a stall, an underrun, a
    // new latency): the loop starts again from that reading.
    static constexpr double restart_error_us = 15'000.0;
    // The card's pace is believed within this much of its nominal rate.
    static constexpr double max_pace_deviation = 0.005;

    double nominal_us_per_sample = 0.0;
    bool running = false;
    // The estimate: sample `base_sample` is heard at `base_us`; each later sample `us_per_sample` later.
    std::uint64_t base_sample = 0;
    double base_us = 0.0;
    double us_per_sample = 0.0;
    // How often the loop started afresh (1 after the first reading).
    std::uint32_t starts = 0;

    // The card's pace over a longer stretch than the loop's: a straight line through the readings since
    // the last start, the older ones weighing less (half after about `pace_fit_half_life_s`). The loop's
    // pace wanders with each reading's jitter; this one is steady enough to set a speed by. The readings
    // of the first `pace_fit_ramp_s` weigh less still (rising with the square of their time): an audio
    // server learns its own timing over the first seconds of a stream, and its latency reports drift by a
    // millisecond meanwhile, which a line through them takes for a pace a few hundred ppm off.
    static constexpr double pace_fit_half_life_s = 7.0;
    static constexpr double pace_fit_min_span_s = 1.0;
    static constexpr double pace_fit_ramp_s = 8.0;
    struct PaceFit {
        std::uint64_t base_sample = 0;
        double base_us = 0.0;
        double last_x_s = 0.0;
        // Weighted sums over x (seconds of nominal samples since the base) and y (µs off the nominal pace).
        double w = 0.0, x = 0.0, y = 0.0, xx = 0.0, xy = 0.0;
    } pace_fit;
};

SampleClock make_sample_clock(double sample_rate);

// Feeds one reading (sample `sample` will be heard at `heard_us` on the process clock) and returns the
// loop's estimate of when it is heard. Plain arithmetic: no allocation, no lock.
double track_sample_time(SampleClock& clock, std::uint64_t sample, double heard_us);

// The loop's estimate for a sample without feeding a reading; the reading itself before the first one.
double predict_sample_time(const SampleClock& clock, std::uint64_t sample);

// Microseconds per sample from the long fit once it spans pace_fit_min_span_s, the loop's until then.
double steady_us_per_sample(const SampleClock& clock);

}  // namespace timesync
