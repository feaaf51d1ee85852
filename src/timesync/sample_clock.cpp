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
    const double samples = static_cast<double>(static_cast<std::int64_t>(sample - clock.base_sample));
    return clock.base_us + samples * clock.us_per_sample;
}

double track_sample_time(SampleClock& clock, std::uint64_t sample, double heard_us) {
    const auto restart = [&] {
        clock.running = true;
        clock.base_sample = sample;
        clock.base_us = heard_us;
        clock.us_per_sample = clock.nominal_us_per_sample;
        ++clock.starts;
        return heard_us;
    };
    if (!clock.running || sample <= clock.base_sample) {
        return restart();
    }
    const double predicted = predict_sample_time(clock, sample);
    const double error = heard_us - predicted;
    if (!(std::fabs(error) < SampleClock::restart_error_us)) {  // also NaN
        return restart();
    }
    // A second-order loop: the phase moves by b·error, the pace by c·error spread over the interval.
    const double interval_s =
        static_cast<double>(sample - clock.base_sample) * clock.nominal_us_per_sample * 1e-6;
    const double omega = std::min(2.0 * std::numbers::pi * SampleClock::bandwidth_hz * interval_s, 0.5);
    const double b = std::numbers::sqrt2 * omega;
    const double c = omega * omega;
    clock.us_per_sample += c * error / static_cast<double>(sample - clock.base_sample);
    clock.us_per_sample = std::clamp(clock.us_per_sample,
                                     clock.nominal_us_per_sample * (1.0 - SampleClock::max_pace_deviation),
                                     clock.nominal_us_per_sample * (1.0 + SampleClock::max_pace_deviation));
    clock.base_sample = sample;
    clock.base_us = predicted + b * error;
    return clock.base_us;
}

}  // namespace timesync
