/*
 * Gives the connection a callback that builds one probe per call, and returns a handle whose
 * abort() stops that periodic sending. The handle refers to the connection weakly and does not
 * prolong its life.
 */
#include "quic/probe_sender.hpp"

#include <vector>

#include "quic/client.hpp"
#include "quic/wire.hpp"
#include "timesync/clock.hpp"

namespace quic {

void ProbeSender::abort() {
    aborted_ = true;
    if (auto connection = connection_.lock()) {
        connection->stop_periodic();
    }
}

std::shared_ptr<ProbeSender> start_probe_sender(const std::shared_ptr<Connection>& connection,
                                                std::shared_ptr<timesync::TimeSyncState> sync) {
    auto sender = std::make_shared<ProbeSender>(connection);
    connection->send_periodic(probe_period, [sync = std::move(sync)] {
        const std::uint32_t min_rtt_ticks = sync->min_rtt_ticks();
        // Read inside the callback, so each probe carries its own time.
        const std::uint32_t sent_ticks = timesync::tick_stamp(timesync::now_us());
        const auto probe = encode_probe(sent_ticks, min_rtt_ticks);
        return std::vector<std::uint8_t>(probe.begin(), probe.end());
    });
    return sender;
}

}  // namespace quic
