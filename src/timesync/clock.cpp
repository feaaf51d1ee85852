#include "timesync/clock.hpp"

namespace timesync {

std::chrono::steady_clock::time_point start() {
    // A function-local static is initialised exactly once even when several threads arrive together.
    static const std::chrono::steady_clock::time_point instant = std::chrono::steady_clock::now();
    return instant;
}

std::uint64_t us_since_start(std::chrono::steady_clock::time_point reading) {
    const auto elapsed = reading - start();
    if (elapsed.count() <= 0) {
        return 0;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    return static_cast<std::uint64_t>(ns) / 1000u;
}

std::uint64_t now_us() {
    start();  // a first call must not read the clock before the start instant exists
    return us_since_start(std::chrono::steady_clock::now());
}

}  // namespace timesync
