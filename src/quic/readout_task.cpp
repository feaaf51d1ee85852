#include "quic/readout_task.hpp"

#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quic/projection.hpp"
#include "timesync/clock.hpp"

namespace quic {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto wait_token = asio::experimental::as_tuple(asio::use_awaitable);

// The anchor update runs on another thread: it reaches the timer only through a cancel posted to the
// strand this task runs on, so the timer is never touched by two threads at once.
class TimerWaker final : public live::AnchorWake::Waker {
public:
    explicit TimerWaker(asio::steady_timer& timer) : timer_(timer) {}
    void wake() override {
        asio::post(timer_.get_executor(), [&timer = timer_] { timer.cancel(); });
    }

private:
    asio::steady_timer& timer_;
};

// Detaches the waker when the task's frame goes (the run time shutting down), before the timer goes.
struct AttachedWaker {
    live::AnchorWake& wake;
    TimerWaker waker;
    AttachedWaker(live::AnchorWake& w, asio::steady_timer& timer) : wake(w), waker(timer) { wake.attach(waker); }
    ~AttachedWaker() { wake.detach(); }
    AttachedWaker(const AttachedWaker&) = delete;
    AttachedWaker& operator=(const AttachedWaker&) = delete;
};

// Runs on a strand. Ticks every 4 ms while the anchor is fresh; once it is stale (the last tick showed
// the received position) or absent, sleeps until the next anchor update wakes it.
asio::awaitable<void> readout_loop(std::shared_ptr<live::LiveTimecodeState> state) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    AttachedWaker attached(state->anchor_wake, timer);
    auto deadline = Clock::now();
    for (;;) {
        if (!readout_tick(*state, timesync::now_us())) {
            state->anchor_wake.park();
            const auto anchor = live::load_anchor(*state);
            if (!anchor || !anchor_fresh(*anchor, timesync::now_us())) {
                timer.expires_at(Clock::time_point::max());
                co_await timer.async_wait(wait_token);  // cancelled by the next anchor
                deadline = Clock::now();
                state->anchor_wake.unpark();
                continue;
            }
            state->anchor_wake.unpark();  // an anchor came in between: keep ticking
        }
        // Fixed deadlines: a late tick is followed by quick ones until the schedule is met again. A
        // wake-up meant for a parked task may cancel a tick's wait; that wait is simply resumed.
        deadline += std::chrono::microseconds(readout_period_us);
        timer.expires_at(deadline);
        while (Clock::now() < deadline) {
            co_await timer.async_wait(wait_token);
        }
    }
}

}  // namespace

asio::awaitable<void> run_readout_task(std::shared_ptr<live::LiveTimecodeState> state) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_await asio::co_spawn(strand, readout_loop(std::move(state)), asio::use_awaitable);
}

}  // namespace quic
