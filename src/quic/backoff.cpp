#include "quic/backoff.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quic {

std::chrono::microseconds backoff_wait(const BackoffSchedule& schedule, unsigned attempt, double draw) {
    const double cap = static_cast<double>(schedule.cap.count());
    // pow grows to infinity for a link that has been down long enough; the cap takes it from there.
    const double grown = static_cast<double>(schedule.first.count()) *
                         std::pow(schedule.factor, static_cast<double>(std::max(attempt, 1u) - 1));
    const double spread = std::isnan(draw) ? 0.0 : std::clamp(draw, -1.0, 1.0) * schedule.jitter;
    const double wait = std::clamp(std::min(grown, cap) * (1.0 + spread), 0.0, cap);
    return std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(wait));
}

unsigned next_attempt(const BackoffSchedule& schedule, unsigned attempt, std::chrono::microseconds connected_for) {
    if (connected_for >= schedule.reset_after) {
        return 1;
    }
    return attempt == std::numeric_limits<unsigned>::max() ? attempt : attempt + 1;
}

}  // namespace quic
