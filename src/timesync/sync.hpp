#pragma once
// Round-trip measurement against the timecode service: probes are stamped with the process clock in
// 8-microsecond ticks, the service echoes the stamp, and the state keeps the minimum round trip of the
// last ten seconds so that the service always learns the viewer's best recent path.

#include <cstdint>

namespace timesync {

inline constexpr std::uint64_t us_per_tick = 8;
inline constexpr std::uint32_t tick_modulus = 1u << 24;
inline constexpr std::uint32_t tick_mask = tick_modulus - 1;
// Round trips are compared on the circle of 24-bit values: x is at most y when y is less than half the
// circle ahead of x, so that a stamp taken across the wrap still compares correctly.
inline constexpr std::uint32_t half_tick_circle = 1u << 23;

inline constexpr std::uint64_t window_us = 10'000'000;
inline constexpr std::uint64_t quarter_window_us = 2'500'000;
inline constexpr std::uint64_t half_window_us = 5'000'000;

// floor(now_us / 8) modulo 2^24.
constexpr std::uint32_t tick_stamp(std::uint64_t now_us) {
    return static_cast<std::uint32_t>((now_us / us_per_tick) & tick_mask);
}

// x is at most y in the circular order of 24-bit values.
constexpr bool rtt_at_most(std::uint32_t x, std::uint32_t y) { return ((y - x) & tick_mask) < half_tick_circle; }

struct RttSample {
    std::uint64_t at_us = 0;      // process-clock time at which the reply was processed
    std::uint32_t rtt_ticks = 0;  // a 24-bit tick count
    friend bool operator==(const RttSample&, const RttSample&) = default;
};

// One per connected session. Not thread-safe: the session serialises the receive loop (on_probe) and
// the probe sender (min_rtt_ticks).
struct TimeSyncState {
    RttSample best;
    RttSample second_choice;  // the best sample taken after `best`, ready to take over when it ages out
    RttSample third_choice;   // the best sample taken after `second_choice`
    bool initialised = false;

    // Folds the reply to the probe stamped `echo_ticks` (only its low 24 bits count) into the window,
    // reading the process clock.
    void on_probe(std::uint32_t echo_ticks);
    // The same with the clock reading given; `now_us` is never earlier than a stored sample.
    void on_probe(std::uint32_t echo_ticks, std::uint64_t now_us);

    // What the next probe carries: the window's minimum, or 0 before the first reply.
    std::uint32_t min_rtt_ticks() const { return initialised ? best.rtt_ticks : 0; }
};

}  // namespace timesync
