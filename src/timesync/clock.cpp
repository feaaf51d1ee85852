#include "timesync/clock.hpp"

#include <atomic>
#include <ctime>

namespace timesync {

namespace {

std::uint64_t nanoseconds(clockid_t id) {
    timespec t{};
    ::clock_gettime(id, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// The boot clock minus the monotonic one, in nanoseconds: it grows only while the machine sleeps. The
// monotonic clock is read on both sides of the boot clock, and a pair read across a preemption is read
// again, so that the difference is good to a few microseconds.
std::int64_t sleep_offset_ns() {
#if defined(__linux__)
    std::int64_t offset = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::uint64_t before = nanoseconds(CLOCK_MONOTONIC);
        const std::uint64_t boot = nanoseconds(CLOCK_BOOTTIME);
        const std::uint64_t after = nanoseconds(CLOCK_MONOTONIC);
        // Signed: on a machine that never slept the two clocks agree, and the reading error goes either way.
        offset = static_cast<std::int64_t>(boot - before) - static_cast<std::int64_t>((after - before) / 2);
        if (after - before < 20'000) {
            break;
        }
    }
    return offset;
#else
#error "the clock that counts time asleep is not built for this platform yet"
#endif
}

std::uint64_t machine_asleep_us() {
    static const std::int64_t at_start = sleep_offset_ns();
    const std::int64_t now = sleep_offset_ns();
    return now > at_start ? static_cast<std::uint64_t>(now - at_start) / 1000u : 0;
}

std::atomic<std::uint64_t (*)()> asleep_clock{&machine_asleep_us};
static_assert(std::atomic<std::uint64_t (*)()>::is_always_lock_free);

}  // namespace

std::uint64_t asleep_us() { return asleep_clock.load(std::memory_order_relaxed)(); }

void set_asleep_clock(std::uint64_t (*clock)()) {
    asleep_clock.store(clock != nullptr ? clock : &machine_asleep_us, std::memory_order_relaxed);
}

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
