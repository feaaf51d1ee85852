#pragma once
// The probe sender: while a session is connected it sends a probe every 50 ms carrying the clock
// stamp and the windowed minimum round trip, so that the service can answer and learn our best path.

#include <chrono>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include "timesync/sync.hpp"

namespace quic {

class Connection;

inline constexpr std::chrono::milliseconds probe_period{50};

// The session's handle on its probe sender. Call from the session's executor.
class ProbeSender {
public:
    explicit ProbeSender(asio::any_io_executor executor) : timer_(executor) {}
    // Ends the sender at its next wait; it sends nothing more.
    void abort();
    bool aborted() const { return aborted_; }

private:
    friend struct ProbeSenderTask;
    asio::steady_timer timer_;
    bool aborted_ = false;
};

// Starts the sender on `executor`, which must be the connection's own. The first probe goes out at
// once. The sender ends silently on the first send that fails, or when aborted.
std::shared_ptr<ProbeSender> start_probe_sender(asio::any_io_executor executor, std::shared_ptr<Connection> connection,
                                                std::shared_ptr<timesync::TimeSyncState> sync);

}  // namespace quic
