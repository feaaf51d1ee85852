#pragma once
// The live link as the window drives it: one supervisor for the process, created at start-up on the
// run time. Connect starts a new session; it takes over the outputs once it delivers (make before
// break: the older sessions are then closed with "bye"); with auto_reconnect on, a session that fails or
// ends is started again after a growing wait, until Disconnect, and a session whose path goes dead gets a
// new one beside it at once.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "live/live_state.hpp"
#include "quic/backoff.hpp"
#include "quic/session.hpp"

namespace quic {

class LiveWriters;
class SessionTie;

class LinkSupervisor : public std::enable_shared_from_this<LinkSupervisor> {
public:
    struct Options {
        std::string domain_suffix = std::string(service_domain_suffix);
        std::uint16_t port = service_port;
        ClientConfigFactory make_config = make_viewer_client_config;
        BackoffSchedule backoff;
        // A uniform draw in [-1, 1] for each wait's jitter; empty: the supervisor's own random source.
        std::function<double()> jitter_draw;
    };

    static std::shared_ptr<LinkSupervisor> create(asio::any_io_executor executor,
                                                  std::shared_ptr<live::LiveTimecodeState> state, Options options);
    static std::shared_ptr<LinkSupervisor> create(asio::any_io_executor executor,
                                                  std::shared_ptr<live::LiveTimecodeState> state) {
        return create(std::move(executor), std::move(state), Options{});
    }
    LinkSupervisor(const LinkSupervisor&) = delete;
    LinkSupervisor& operator=(const LinkSupervisor&) = delete;

    // The entry points may be called from any thread; the work is done on the run time, in call order.

    // Connect: a new session with `live_code` now, in place of any retry waiting. Sessions already
    // running go on until it delivers its first payload. The code must not be empty.
    void connect(std::string live_code);
    // Closes every session ("bye"), stops retrying; link_status Idle.
    void disconnect();
    // Read when a session ends; turning it off cancels a retry that is waiting.
    void set_auto_reconnect(bool on);
    // Sessions started and not yet ended (a closed one ends once its "bye" is out).
    std::size_t open_sessions() const { return open_sessions_.load(std::memory_order_acquire); }

private:
    LinkSupervisor(asio::any_io_executor executor, std::shared_ptr<live::LiveTimecodeState> state, Options options);

    // On the strand from here on.
    void start_session();
    void session_connected(std::uint64_t number);
    void first_payload(std::uint64_t number);
    void path_lost(std::uint64_t number);
    void try_beside_lost();
    void stop_trying_beside_lost();
    void session_ended(std::uint64_t number, SessionOutcome outcome);
    void retry_later(const SessionOutcome& outcome);
    void cancel_retry();
    template <class Work>
    void on_strand(Work work);

    asio::any_io_executor executor_;
    asio::strand<asio::any_io_executor> strand_;
    std::shared_ptr<live::LiveTimecodeState> state_;
    std::shared_ptr<LiveWriters> writers_;
    Options options_;
    asio::steady_timer retry_timer_;
    asio::steady_timer path_try_timer_;
    std::uint64_t path_try_token_ = 0;
    std::mt19937_64 random_;

    std::string live_code_;
    bool auto_reconnect_ = false;
    // The session that speaks for the link, whose end may start a retry; 0 after Disconnect.
    std::uint64_t newest_ = 0;
    // Tries in a row since the link last worked (see next_attempt).
    unsigned attempt_ = 0;
    // Counts scheduled and cancelled retries: a timer that fires for an older one does nothing.
    std::uint64_t retry_token_ = 0;
    std::map<std::uint64_t, std::shared_ptr<SessionTie>> sessions_;
    // The sessions that have connected; the session whose path was found lost, while one is tried beside it.
    std::set<std::uint64_t> connected_;
    std::uint64_t lost_session_ = 0;
    std::atomic<std::size_t> open_sessions_{0};
};

}  // namespace quic
