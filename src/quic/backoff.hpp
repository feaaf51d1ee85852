#pragma once
// The waits between tries of a live link that reconnects by itself: growing, capped and jittered, so
// that a service coming back is not met by every viewer at the same instant.

#include <chrono>

namespace quic {

struct BackoffSchedule {
    std::chrono::microseconds first{1'000'000};
    double factor = 1.6;
    // No wait is longer than this, jitter included.
    std::chrono::microseconds cap{30'000'000};
    // Each wait is spread uniformly over ±this share of itself.
    double jitter = 0.2;
    // A session connected at least this long was a working link: the next wait starts again at `first`.
    std::chrono::microseconds reset_after{10'000'000};
};

// The wait before try `attempt` (1 is the first retry), given a uniform `draw` in [-1, 1] for the
// jitter: first × factor^(attempt − 1), capped, times (1 + jitter × draw), capped again. Attempt 0
// counts as 1; a draw outside [-1, 1] is clamped.
std::chrono::microseconds backoff_wait(const BackoffSchedule& schedule, unsigned attempt, double draw);

// The attempt that follows a session that was connected for `connected_for` (zero when it never
// connected), after `attempt` tries in a row.
unsigned next_attempt(const BackoffSchedule& schedule, unsigned attempt, std::chrono::microseconds connected_for);

}  // namespace quic
