/*
 * Lets competing sessions write one shared live state under a lock, their numbers from open()
 * deciding whose store counts, and carries a close from another thread to a session's strand.
 * close() and attach() may come in either order: the later one posts the close.
 */
#include "quic/live_writers.hpp"

#include <asio/post.hpp>

#include "quic/client.hpp"
#include "quic/wire.hpp"

namespace quic {

std::uint64_t LiveWriters::open() {
    std::lock_guard lock(mutex_);
    speaking_ = ++opened_;
    return speaking_;
}

void LiveWriters::silence() {
    std::lock_guard lock(mutex_);
    speaking_ = 0;
    // Covers every number given out so far: with opened_ at 3 this becomes 4, so deliver() drops
    // sessions 1 to 3, while the next open() returns 4 and passes.
    ended_below_ = opened_ + 1;
    state_->link_status.store(static_cast<std::uint8_t>(live::LinkStatus::Idle));
    // Every timeline store happens under this lock: the load sees no store half done.
    if (auto line = state_->ltc_timeline.load(); line && !line->ended) {
        line->ended = true;
        state_->ltc_timeline.store(*line);
    }
    state_->link_lost.store(false);
}

void LiveWriters::set_status(std::uint64_t session, live::LinkStatus status) {
    std::lock_guard lock(mutex_);
    if (session == speaking_) {
        state_->link_status.store(static_cast<std::uint8_t>(status));
    }
}

void LiveWriters::set_link_lost(std::uint64_t session, bool lost) {
    std::lock_guard lock(mutex_);
    // With delivering_ at 2, session 3 may store before its first payload, and session 1 no longer
    // can.
    if (session >= delivering_) {
        state_->link_lost.store(lost);
    }
}

void SessionTie::close() {
    std::lock_guard lock(mutex_);
    if (closing_) {
        return;
    }
    closing_ = true;
    if (strand_) {
        post_close();
    }
}

bool SessionTie::closing() const {
    std::lock_guard lock(mutex_);
    return closing_;
}

void SessionTie::attach(asio::any_io_executor strand, std::weak_ptr<Connection> connection) {
    std::lock_guard lock(mutex_);
    strand_ = std::move(strand);
    connection_ = std::move(connection);
    if (closing_) {
        post_close();
    }
}

void SessionTie::post_close() {
    // The lambda holds its own weak pointer, so a queued close needs neither this tie nor its
    // lock.
    asio::post(strand_, [connection = connection_] {
        if (const auto open = connection.lock()) {
            open->close(close_error_code, close_reason);
        }
    });
}

}  // namespace quic
