#pragma once
// Which of several sessions writes the live state. The supervisor numbers its sessions as it starts
// them (a newer one has a larger number). The newest started speaks for the link (link_status); the
// newest that has delivered a timecode payload feeds the anchor and the LTC timeline, and from that
// moment the payloads of every older session are dropped. Two sessions writing one timeline made the
// LTC resync on most buffers.
//
// One lock, taken by the writers only (sessions on the run time, a few microseconds each); the readers
// of the live state (refresh timer, read-out task, audio callback) never take it.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>

#include "live/live_state.hpp"

namespace quic {

class Connection;

class LiveWriters {
public:
    explicit LiveWriters(std::shared_ptr<live::LiveTimecodeState> state) : state_(std::move(state)) {}

    // A new session's number; it speaks for the link from now on.
    std::uint64_t open();
    // No session speaks for the link any more (all were closed on purpose): stores Idle and no path lost,
    // marks the LTC's timeline ended (every output stops at once, whatever the hold-over) and drops whatever
    // the sessions open now still deliver while they close.
    void silence();
    // Stores `status` while `session` speaks for the link; an older session's end changes nothing.
    void set_status(std::uint64_t session, live::LinkStatus status);
    // Stores whether the path is lost while `session` is the newest that delivers (or none has yet).
    void set_link_lost(std::uint64_t session, bool lost);

    enum class Delivery { dropped, other, delivered, first };
    // Runs `write` (true when it wrote a payload into the anchor) unless a newer session has delivered
    // already (dropped). `first` is the first payload of a session newer than every one before it.
    template <class Write>
    Delivery deliver(std::uint64_t session, Write&& write) {
        std::lock_guard lock(mutex_);
        if (session < delivering_ || session < ended_below_) {
            return Delivery::dropped;
        }
        if (!write()) {
            return Delivery::other;
        }
        if (session == delivering_) {
            return Delivery::delivered;
        }
        delivering_ = session;
        return Delivery::first;
    }

private:
    std::shared_ptr<live::LiveTimecodeState> state_;
    std::mutex mutex_;
    std::uint64_t opened_ = 0;
    std::uint64_t speaking_ = 0;  // 0: none
    std::uint64_t delivering_ = 0;
    std::uint64_t ended_below_ = 0;  // sessions below this number were closed by silence()
};

// A supervised session's ties to the outside: its number among the writers, a way to be closed from
// another thread, and the news its supervisor waits for.
class SessionTie {
public:
    struct News {
        std::function<void()> connected;
        std::function<void()> first_payload;
        // Nothing heard for `path_lost_after_us` while connected.
        std::function<void()> path_lost = {};
    };
    SessionTie(std::shared_ptr<LiveWriters> writers, std::uint64_t number, News news)
        : writers_(std::move(writers)), number_(number), news_(std::move(news)) {}

    std::uint64_t number() const { return number_; }
    LiveWriters& writers() const { return *writers_; }
    const News& news() const { return news_; }

    // Any thread: closes the session's connection with code 0 and "bye" on the session's strand (its
    // loop then ends as on any close); a session without a connection yet stops before making one.
    void close();
    bool closing() const;
    // The session, on `strand`, once its connection exists: from now on close() reaches it (at once,
    // when close() came first).
    void attach(asio::any_io_executor strand, std::weak_ptr<Connection> connection);

private:
    void post_close();

    std::shared_ptr<LiveWriters> writers_;
    const std::uint64_t number_;
    const News news_;
    mutable std::mutex mutex_;
    bool closing_ = false;
    asio::any_io_executor strand_;
    std::weak_ptr<Connection> connection_;
};

}  // namespace quic
