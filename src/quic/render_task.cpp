#include "quic/render_task.hpp"

#include <chrono>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quic/projection.hpp"
#include "timesync/clock.hpp"

namespace quic {

asio::awaitable<void> run_render_task(std::shared_ptr<app::LiveTimecodeState> state) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto deadline = std::chrono::steady_clock::now();
    for (;;) {
        render_tick(*state, timesync::now_us());
        // Fixed deadlines: a late tick is followed by quick ones until the schedule is met again.
        deadline += std::chrono::microseconds(render_period_us);
        timer.expires_at(deadline);
        const auto [error] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (error) {
            co_return;
        }
    }
}

}  // namespace quic
