#pragma once
// The probe sender: while a session is connected it sends a probe every 50 ms carrying the clock
// stamp and the windowed minimum round trip, so that the service can answer and learn our best path.

#include <chrono>
#include <memory>

#include "timesync/sync.hpp"

namespace quic {

class Connection;

inline constexpr std::chrono::milliseconds probe_period{50};

// The session's handle on its probe sender. Call from the connection's executor.
class ProbeSender {
public:
    explicit ProbeSender(std::weak_ptr<Connection> connection) : connection_(std::move(connection)) {}
    // Ends the sender; it sends nothing more.
    void abort();
    bool aborted() const { return aborted_; }

private:
    std::weak_ptr<Connection> connection_;
    bool aborted_ = false;
};

// Starts the sender as the connection's periodic datagram, so that a probe, any acknowledgement due
// and ngtcp2's own timers share one wake-up and one packet. The first probe goes out at once. The
// sender ends silently on the first send that fails, or when aborted. Call from the connection's
// executor, which also serialises the probes' reading of `sync` with the session's on_probe.
std::shared_ptr<ProbeSender> start_probe_sender(const std::shared_ptr<Connection>& connection,
                                                std::shared_ptr<timesync::TimeSyncState> sync);

}  // namespace quic
