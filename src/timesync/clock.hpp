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

}  // namespace timesync
