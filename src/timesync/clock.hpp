#pragma once
// The process clock: every time stamp of the live timecode, the probes and the freshness tests.

#include <chrono>
#include <cstdint>

namespace timesync {

// The process-wide start instant: a monotonic reading taken at the first call from any thread.
std::chrono::steady_clock::time_point start();

// Microseconds elapsed since start(), rounded down.
std::uint64_t now_us();

// The same conversion for a given reading, so that callers holding a reading stay consistent.
std::uint64_t us_since_start(std::chrono::steady_clock::time_point reading);

// Microseconds the machine has spent suspended since start(). The process clock stops while the machine
// sleeps; this is what a clock that counts time asleep (CLOCK_BOOTTIME on Linux; on macOS
// mach_continuous_time, which runs on through sleep, against mach_absolute_time, which does not) has
// gained on it. Lock-free and cheap enough for the render callback.
std::uint64_t asleep_us();
// Tests stand in a clock of their own (nullptr: the machine's again).
void set_asleep_clock(std::uint64_t (*clock)());

}  // namespace timesync
