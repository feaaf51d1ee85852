#include "quic/probe_sender.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "quic/client.hpp"
#include "quic/wire.hpp"
#include "timesync/clock.hpp"

namespace quic {

void ProbeSender::abort() {
    aborted_ = true;
    timer_.cancel();
}

struct ProbeSenderTask {
    static asio::awaitable<void> run(std::shared_ptr<ProbeSender> sender, std::shared_ptr<Connection> connection,
                                     std::shared_ptr<timesync::TimeSyncState> sync) {
        auto deadline = std::chrono::steady_clock::now();
        while (!sender->aborted_) {
            // The session's executor serialises this with the receive loop's on_probe.
            const std::uint32_t min_rtt_ticks = sync->min_rtt_ticks();
            const std::uint32_t sent_ticks = timesync::tick_stamp(timesync::now_us());
            const auto probe = encode_probe(sent_ticks, min_rtt_ticks);
            if (!connection->send_datagram(probe)) {
                co_return;
            }
            // Ticks missed on a busy machine are skipped rather than sent as a burst.
            deadline += probe_period;
            const auto now = std::chrono::steady_clock::now();
            if (deadline < now) {
                deadline = now;
            }
            sender->timer_.expires_at(deadline);
            const auto [error] =
                co_await sender->timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            if (error) {
                co_return;
            }
        }
    }
};

std::shared_ptr<ProbeSender> start_probe_sender(asio::any_io_executor executor, std::shared_ptr<Connection> connection,
                                                std::shared_ptr<timesync::TimeSyncState> sync) {
    auto sender = std::make_shared<ProbeSender>(executor);
    asio::co_spawn(executor, ProbeSenderTask::run(sender, std::move(connection), std::move(sync)), asio::detached);
    return sender;
}

}  // namespace quic
