#pragma once
// The watchdog's rule: a ping says the program itself makes progress, so that the service manager can
// restart a hung one. The pings are sent from a timer on the event loop (a stuck loop sends none), and
// each tick also posts a small job to the async run time: the next tick pings only if that job has run,
// so run-time threads that are all blocked (a deadlock, a call that never returns) stop the pings too.
// What the program waits for by design (an audio server that does not answer, a device that is not
// there, no session) is on other threads or in the state, never in the way of either.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <asio/any_io_executor.hpp>

namespace service {

// The run time's answer to the jobs posted to it: counted by the poster, counted again by the job.
struct RuntimeAnswer {
    std::uint64_t posted = 0;                // the event loop's own count
    std::atomic<std::uint64_t> answered{0};  // stored by the job on a run-time thread
};

// The rule alone: ping when the last job posted has run. Before the first job there is nothing to wait
// for: the first tick pings.
constexpr bool ping_due(std::uint64_t posted, std::uint64_t answered) { return answered >= posted; }

// One tick of the watchdog on the event loop: whether to ping now, and the next job posted.
class WatchdogFeeder {
public:
    explicit WatchdogFeeder(asio::any_io_executor runtime);
    bool tick();

private:
    asio::any_io_executor runtime_;
    std::shared_ptr<RuntimeAnswer> answer_;
};

// How often the event loop ticks for a given WATCHDOG_USEC: three times per interval, so that one job
// that waits a tick behind others still leaves a ping in time.
constexpr std::chrono::milliseconds tick_period(std::chrono::microseconds interval) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(interval / 3);
}

}  // namespace service
