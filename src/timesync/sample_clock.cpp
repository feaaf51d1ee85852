/*
 * Estimates when each sample is heard from jittery readings, and how long a sample really lasts.
 * Each reading given to track_sample_time corrects a short loop (base and pace) and also feeds a
 * slower weighted line fit. Prediction uses the loop; steady_us_per_sample uses the fit once it is
 * long enough. A restart resets both together, so they describe the same unbroken run.
 */
#include "timesync/sample_clock.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace timesync {

SampleClock make_sample_clock(double sample_rate) {
    SampleClock clock;
    clock.nominal_us_per_sample = sample_rate > 0.0 ? 1e6 / sample_rate : 0.0;
    clock.us_per_sample = clock.nominal_us_per_sample;
    return clock;
}

double predict_sample_time(const SampleClock& clock, std::uint64_t sample) {
    // The unsigned difference is read as signed, so a sample before the base gets an earlier time:
    // base 1000 and sample 900 give -100 samples.
    const double samples = static_cast<double>(static_cast<std::int64_t>(sample - clock.base_sample));
    return clock.base_us + samples * clock.us_per_sample;
}

namespace {

void add_pace_reading(SampleClock& clock, std::uint64_t sample, double heard_us) {
    SampleClock::PaceFit& f = clock.pace_fit;
    const double x = static_cast<double>(sample - f.base_sample) * clock.nominal_us_per_sample * 1e-6;
    const double y = heard_us - f.base_us - x * 1e6;
    // Old sums fade by elapsed sample time, not by number of readings, so buffer size doesn't
    // change the fit's memory.
    const double keep = std::exp2(-(x - f.last_x_s) / SampleClock::pace_fit_half_life_s);
    // At 4 s the ramp is 0.5 and the weight 0.25; the first reading, at x = 0, weighs nothing.
    const double ramp = std::min(1.0, x / SampleClock::pace_fit_ramp_s);
    const double weight = ramp * ramp;
    f.w = keep * f.w + weight;
    f.x = keep * f.x + weight * x;
    f.y = keep * f.y + weight * y;
    f.xx = keep * f.xx + weight * x * x;
    f.xy = keep * f.xy + weight * x * y;
    f.last_x_s = x;
}

}  // namespace

double track_sample_time(SampleClock& clock, std::uint64_t sample, double heard_us) {
    const auto restart = [&] {
        clock.running = true;
        clock.base_sample = sample;
        clock.base_us = heard_us;
        clock.us_per_sample = clock.nominal_us_per_sample;
        ++clock.starts;
        clock.pace_fit = SampleClock::PaceFit{sample, heard_us};
        add_pace_reading(clock, sample, heard_us);
        return heard_us;
    };
    // A repeated or earlier sample restarts too, which keeps the divisions by the sample distance
    // below above zero.
    if (!clock.running || sample <= clock.base_sample) {
        return restart();
    }
    const double predicted = predict_sample_time(clock, sample);
    const double error = heard_us - predicted;
    if (!(std::fabs(error) < SampleClock::restart_error_us)) {  // also NaN
        return restart();
    }
    // A second-order loop: the phase moves by b·error, the pace by c·error spread over the interval.
    const double interval_s = static_cast<double>(sample - clock.base_sample) * clock.nominal_us_per_sample * 1e-6;
    // For 480 samples at 48 kHz the interval is 10 ms, omega about 0.094, b 0.133 and c 0.0089: a
    // 100 µs error moves the phase by 13 µs. The cap holds b near 0.71 after long gaps, so a
    // correction never passes the reading.
    const double omega = std::min(2.0 * std::numbers::pi * SampleClock::bandwidth_hz * interval_s, 0.5);
    const double b = std::numbers::sqrt2 * omega;
    const double c = omega * omega;
    clock.us_per_sample += c * error / static_cast<double>(sample - clock.base_sample);
    clock.us_per_sample =
        std::clamp(clock.us_per_sample, clock.nominal_us_per_sample * (1.0 - SampleClock::max_pace_deviation),
                   clock.nominal_us_per_sample * (1.0 + SampleClock::max_pace_deviation));
    // Moved only now, since the prediction and the pace step both measure from the old base.
    clock.base_sample = sample;
    clock.base_us = predicted + b * error;
    add_pace_reading(clock, sample, heard_us);
    return clock.base_us;
}

double steady_us_per_sample(const SampleClock& clock) {
    const SampleClock::PaceFit& f = clock.pace_fit;
    if (f.last_x_s < SampleClock::pace_fit_min_span_s || !(f.w > 0.0)) {
        return clock.us_per_sample;
    }
    const double mean_x = f.x / f.w;
    const double spread = f.xx / f.w - mean_x * mean_x;
    if (!(spread > 0.0)) {
        return clock.us_per_sample;
    }
    // Weighted covariance over variance: the slope in µs per second, which is parts per million. A
    // slope of 100 stretches the nominal pace by 1.0001.
    const double us_off_per_s = (f.xy / f.w - mean_x * f.y / f.w) / spread;
    return std::clamp(clock.nominal_us_per_sample * (1.0 + us_off_per_s * 1e-6),
                      clock.nominal_us_per_sample * (1.0 - SampleClock::max_pace_deviation),
                      clock.nominal_us_per_sample * (1.0 + SampleClock::max_pace_deviation));
}

}  // namespace timesync
